// The platform's registry text format (.reg), UTF-8 on the host. A file that does not parse is
// refused whole: the error reads "FILE:LINE: reason" and nothing of the file is applied.
#pragma once

#include <string>
#include <string_view>

#include "host/registry_access.h"

namespace host {

bool LoadRegFile(const std::string& path, std::string* error);
bool LoadRegText(std::string_view text, const std::string& sourceName, std::string* error);
// Writes the whole tree in a fixed order (keys and values sorted by case-folded name); loading
// the text into an empty registry gives the same tree, types and bytes.
bool SaveRegFile(const std::string& path, std::string* error);
std::string SaveRegText();

}  // namespace host
