// Unicode text rules that come from the system's own library: ICU on Linux, the national
// language support of Windows (LCMapStringEx, NormalizeString) there.
#pragma once

#include <optional>
#include <string>

namespace zarvo {

// `utf8` lower-cased by the full Unicode rules of the root locale (no language's own
// rules), a final capital sigma becoming "ς". Invalid UTF-8 sequences become U+FFFD.
std::string lower_case_text(const std::string& utf8);

// `utf8` upper-cased one character at a time by the simple Unicode mapping (no locale's own
// rules, no character turning into two): the mapping Windows compares file names by.
// Invalid UTF-8 sequences become U+FFFD.
std::string upper_case_simple(const std::string& utf8);

// `utf8` in Unicode normalization form C. Text that is already in that form, and text that
// cannot be normalized, comes back unchanged.
std::string nfc_text(const std::string& utf8);

// `bytes` of the character set named `charset` ("windows-1252", "ISO-8859-1", ...; letter case
// does not matter) in UTF-8; a byte without a character in that set becomes a replacement
// character (the system's own tables decide which bytes those are). Nothing
// when the system knows no character set of that name. Throws std::runtime_error when the
// conversion itself fails.
std::optional<std::string> charset_to_utf8(const std::string& bytes, const std::string& charset);

}  // namespace zarvo
