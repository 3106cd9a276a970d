// Texts that must never be printed, logged or stored: the chat server's key, the user-info
// part of a URL ("http://user:password@host") and the values of a URL's credential-like query
// parameters ("?api_key=…"). The logger masks all of them in every record; texts received from
// a server are masked of the registered secrets before they are kept or passed on.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::base {

inline constexpr const char* kRedacted = "[redacted]";

// From now on maskSecrets replaces `secret` with kRedacted. Texts shorter than four bytes are
// not registered: masking them would garble every record and hide nothing worth hiding.
void registerSecret(const std::string& secret);

// Registers the credentials a URL text (one URL or a comma-separated list) carries: the
// password of each user-info part, the whole user-info (also as the Basic Authorization header
// gives it, in base64), and the value of each query parameter
// whose name marks a credential. A server that echoes the request line or a header back then
// cannot carry them into the store.
void registerUrlSecrets(std::string_view urls);

// `text` with every occurrence of `secret` replaced by kRedacted, in each form a reply may
// carry it: as it is, with any character JSON-escaped ("\/", "\u002b", with the backslash
// itself escaped again for JSON quoted inside JSON) or percent-encoded ("%2B"). An empty
// secret masks nothing.
std::string maskSecret(std::string text, std::string_view secret);

// `text` with every registered secret masked as maskSecret does.
std::string maskRegisteredSecrets(std::string text);

// `text` with every registered secret, every URL user-info part and every credential-like
// query value replaced by kRedacted: what the logger writes.
std::string maskSecrets(std::string text);

// `text` with the user-info of every "scheme://user:pw@host" replaced by kRedacted.
std::string maskUrlUserInfo(std::string text);

// `text` with the value of every "?name=value" or "&name=value" replaced by kRedacted where
// the name marks a credential (it holds "key", "token", "secret", "passw", "pwd", "auth",
// "credential" or "signature", or is "sig"), whatever the letter case.
std::string maskUrlQueryCredentials(std::string text);

// Whether a key can be sent in a header line: no CR or LF, which would start another header.
bool keyFitsHeader(const std::string& key);

} // namespace kestrum::base
