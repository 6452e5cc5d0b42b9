// A status callback for tests: every text it is handed is appended to
// statusText, followed by '|'.
#pragma once

#include <string>

namespace vltest {

extern std::string statusText;
void recordStatus(const char* text);

}  // namespace vltest
