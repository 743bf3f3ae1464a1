// String helpers on 16-bit characters. mbstowcs treats the source as Latin-1 (ISO 8859-1): every
// byte is one character, bytes 0x80..0xFF become U+0080..U+00FF, so no byte fails to convert.
#include "driver/platform/kernel.h"

WCHAR* _itow(int value, WCHAR* buffer, int radix) {
    if (buffer == nullptr) return nullptr;
    if (radix < 2 || radix > 36) {
        buffer[0] = u'\0';
        return buffer;
    }
    // Only radix 10 shows a sign; other radices show the two's-complement bits.
    bool negative = radix == 10 && value < 0;
    unsigned int magnitude = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    WCHAR digits[33];
    int n = 0;
    do {
        unsigned int d = magnitude % static_cast<unsigned int>(radix);
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'a' + (d - 10));
        magnitude /= static_cast<unsigned int>(radix);
    } while (magnitude != 0);
    WCHAR* out = buffer;
    if (negative) *out++ = u'-';
    while (n > 0) *out++ = digits[--n];
    *out = u'\0';
    return buffer;
}

SIZE_T mbstowcs(WCHAR* destination, const char* source, SIZE_T count) {
    if (source == nullptr) return static_cast<SIZE_T>(-1);
    if (destination == nullptr) {
        SIZE_T length = 0;
        while (source[length] != '\0') ++length;
        return length;
    }
    SIZE_T stored = 0;
    while (stored < count && source[stored] != '\0') {
        destination[stored] = static_cast<WCHAR>(static_cast<unsigned char>(source[stored]));
        ++stored;
    }
    if (stored < count) destination[stored] = u'\0';
    return stored;
}
