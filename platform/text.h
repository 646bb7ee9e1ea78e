// Unicode text rules that come from the system's own library: ICU on Linux, the national
// language support of Windows (LCMapStringEx, NormalizeString) there.
#pragma once

#include <string>

namespace zarvo {

// `utf8` lower-cased by the full Unicode rules of the root locale (no language's own
// rules), a final capital sigma becoming "ς". Invalid UTF-8 sequences become U+FFFD.
std::string lower_case_text(const std::string& utf8);

// `utf8` in Unicode normalization form C. Text that is already in that form, and text that
// cannot be normalized, comes back unchanged.
std::string nfc_text(const std::string& utf8);

}  // namespace zarvo
