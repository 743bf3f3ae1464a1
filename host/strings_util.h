// UTF-8 <-> UTF-16 conversion for host code and tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// Malformed input becomes U+FFFD.
std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);
// Strict form: false on malformed UTF-8, with the byte offset of the fault.
bool DecodeUtf8(std::string_view utf8, std::u16string* out, std::size_t* badOffset = nullptr);

}  // namespace host

// Short forms at global scope for tests.
using host::Utf16;
using host::Utf8;
