/*
 * Appends to one shared string that nothing here ever empties.
 */
#include "tests/support/status_record.h"

namespace vltest {

std::string statusText;

void recordStatus(const char* text)
{
    statusText += text;
    statusText += '|';
}

}  // namespace vltest
