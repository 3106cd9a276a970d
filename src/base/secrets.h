// Texts that must never be printed or logged: the chat server's key, and the user-info part
// of a URL ("http://user:password@host"). The logger masks both in every record.
#pragma once

#include <string>

namespace kestrum::base {

inline constexpr const char* kRedacted = "[redacted]";

// From now on maskSecrets replaces `secret` with kRedacted. Texts shorter than four bytes are
// not registered: masking them would garble every record and hide nothing worth hiding.
void registerSecret(const std::string& secret);

// `text` with every registered secret and every URL user-info part replaced by kRedacted.
std::string maskSecrets(std::string text);

// `text` with the user-info of every "scheme://user:pw@host" replaced by kRedacted.
std::string maskUrlUserInfo(std::string text);

// Whether a key can be sent in a header line: no CR or LF, which would start another header.
bool keyFitsHeader(const std::string& key);

} // namespace kestrum::base
