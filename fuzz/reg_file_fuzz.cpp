// The .reg loader on any bytes. A file either loads, and then the registry saves and loads again
// to the same text, or is refused with "NAME:LINE: reason" for a line of the file and leaves the
// registry as it was. The same bytes read from a file give the same outcome.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/reg_file.h"
#include "host/registry_access.h"

namespace {

// Already in the registry when the input loads: deletions and case-folded names meet real keys.
constexpr char kBase[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COM4]\n"
    "\"Dll\"=\"Tevo_Serial.dll\"\n"
    "\"Index\"=dword:00000004\n"
    "\"IoBase\"=multi_sz:\"3f8\",\"2f8\"\n"
    "\"Blob\"=hex:01,02,03\n"
    "[HKEY_CURRENT_USER\\ControlPanel\\Comm]\n"
    "\"Cnct\"=\"`USB Default\"\n";

std::size_t LineCount(std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        std::size_t nl = text.find('\n', at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return lines;
}

// "NAME:LINE: reason" with 1 <= LINE <= lines.
void CheckError(const std::string& error, const std::string& name, std::size_t lines) {
    FUZZ_CHECK(error.compare(0, name.size() + 1, name + ":") == 0, "error without the file name: " + error);
    std::size_t at = name.size() + 1;
    std::size_t line = 0;
    std::size_t digits = 0;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9' && digits < 12) {
        line = line * 10 + static_cast<std::size_t>(error[at] - '0');
        ++at;
        ++digits;
    }
    FUZZ_CHECK(digits > 0 && line >= 1 && line <= lines, "error names no line of the file: " + error);
    FUZZ_CHECK(error.compare(at, 2, ": ") == 0 && error.size() > at + 2, "error without a reason: " + error);
}

// The bytes as a file: a memory file named through /proc, so that nothing touches the disk.
std::string FilePath(std::string_view text) {
    static int fd = memfd_create("fuzz.reg", 0);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    FUZZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate failed");
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        FUZZ_CHECK(n > 0, "pwrite failed");
        written += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;

    host::ClearRegistry();
    FUZZ_CHECK(host::LoadRegText(kBase, "base.reg", &error), error);
    const std::string before = host::SaveRegText();

    const bool loaded = host::LoadRegText(text, "input.reg", &error);
    if (!loaded) {
        CheckError(error, "input.reg", LineCount(text));
        FUZZ_CHECK(host::SaveRegText() == before, "a refused file changed the registry: " + error);
    }
    const std::string afterText = host::SaveRegText();

    // The file loader: the same outcome, from the base again.
    host::ClearRegistry();
    FUZZ_CHECK(host::LoadRegText(kBase, "base.reg", &error), error);
    const std::string path = FilePath(text);
    std::string fileError;
    const bool fileLoaded = host::LoadRegFile(path, &fileError);
    FUZZ_CHECK(fileLoaded == loaded, "the file and the text load differently: " + fileError);
    if (!loaded) {
        CheckError(fileError, path, LineCount(text));
        FUZZ_CHECK(fileError.substr(path.size()) == error.substr(std::string("input.reg").size()),
                   "the file and the text fail differently: " + fileError + " / " + error);
        return 0;
    }
    const std::string saved = host::SaveRegText();
    FUZZ_CHECK(saved == afterText, "the file and the text load to different registries");

    // A saved registry loads into an empty one and saves to the same text.
    host::ClearRegistry();
    FUZZ_CHECK(host::LoadRegText(saved, "saved.reg", &error), "the saved registry does not load: " + error + "\n" + saved);
    const std::string again = host::SaveRegText();
    FUZZ_CHECK(again == saved, "saved, loaded and saved again differs:\n" + saved + "\n---\n" + again);
    return 0;
}
