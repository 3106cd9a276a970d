// The endpoint list of a URL option ("-u http://a:8080/v1,http://b:8080/v1").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::llm {

// The option split at "," with each piece trimmed of white space, in order. Empty pieces are
// kept (an empty option gives one empty endpoint), so positions match the option's.
std::vector<std::string> splitEndpoints(std::string_view option);

} // namespace kestrum::llm
