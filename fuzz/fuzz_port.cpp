// SPDX-License-Identifier: MIT
// libFuzzer target for readport and writeport.
//
// The first input byte chooses the routine; the rest is the data:
//   even: a reply of 0 to 600 bytes sent through a pipe to readport;
//   odd:  a command text (up to its first zero byte, at most what a
//         buffer of the chosen size allows) given to writeport.
// Each buffer sits between guard bytes; any byte touched outside it, or a
// text that does not match the bytes sent, aborts.

#include <ser/port.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t replysize = SER_REPLY_SIZE;
constexpr size_t maxreply = 600;
constexpr size_t guard = 32;
constexpr unsigned char fill = 0xA5;

void check(bool ok)
{
    if (!ok)
        abort();
}

bool guarded(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != fill)
            return false;
    return true;
}

void fuzzread(const uint8_t *data, size_t size)
{
    if (size > maxreply)
        size = maxreply;
    int p[2];
    check(pipe(p) == 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    check(write(p[1], data, size) == static_cast<ssize_t>(size));
    close(p[1]);

    unsigned char mem[guard + replysize + guard];
    memset(mem, fill, sizeof mem);
    char *result = reinterpret_cast<char *>(mem + guard);
    size_t seen = 0;
    // Call after call until the sender's bytes are all taken, as a caller
    // draining a long reply would; then one more call finds nothing.
    while (seen < size) {
        memset(mem, fill, sizeof mem);
        check(readport(p[0], result) == 1);
        check(guarded(mem, guard) && guarded(mem + guard + replysize, guard));
        const size_t taken = size - seen < replysize ? size - seen : replysize;
        // The text is the bytes received but the last, up to a zero byte.
        const size_t textlen = strnlen(result, replysize);
        const void *zero = memchr(data + seen, 0, taken - 1);
        const size_t expected =
            zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - (data + seen))
                 : taken - 1;
        check(textlen == expected);
        check(memcmp(result, data + seen, textlen) == 0);
        check(result[taken - 1] == '\0');
        check(taken == replysize || guarded(mem + guard + taken, replysize - taken));
        seen += taken;
    }
    memset(mem, fill, sizeof mem);
    check(readport(p[0], result) == 1);
    check(result[0] == '\0' && guarded(mem + guard + 1, replysize - 1 + guard));
    check(guarded(mem, guard));
    close(p[0]);
}

void fuzzwrite(const uint8_t *data, size_t size)
{
    // The buffer holds the text and the two bytes writeport adds.
    const size_t cap = 2 + (size ? data[0] % 64 : 0);
    const uint8_t *text = size ? data + 1 : data;
    size_t len = size ? size - 1 : 0;
    const void *zero = memchr(text, 0, len);
    if (zero)
        len = static_cast<size_t>(static_cast<const uint8_t *>(zero) - text);
    if (len > cap - 2)
        len = cap - 2;

    unsigned char mem[guard + 66 + guard];
    memset(mem, fill, sizeof mem);
    char *chars = reinterpret_cast<char *>(mem + guard);
    memcpy(chars, text, len);
    chars[len] = '\0';

    int p[2];
    check(pipe(p) == 0);
    check(writeport(p[1], chars) == 1);
    close(p[1]);
    unsigned char got[128];
    const ssize_t n = read(p[0], got, sizeof got);
    close(p[0]);

    check(n == static_cast<ssize_t>(len + 1));
    check(memcmp(got, text, len) == 0 && got[len] == '\r');
    check(memcmp(chars, text, len) == 0 && chars[len] == '\r' && chars[len + 1] == '\0');
    check(guarded(mem, guard) && guarded(mem + guard + len + 2, sizeof mem - guard - len - 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0)
        fuzzread(data + 1, size - 1);
    else
        fuzzwrite(data + 1, size - 1);
    return 0;
}
