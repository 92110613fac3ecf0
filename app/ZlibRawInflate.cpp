// zlib's crc32, defined here for the installer exe so that the library's
// crc32.o is never linked.
//
// Why: the installer inflates raw deflate data only (core/Zbin.cpp opens
// every stream with negative window bits and checks the Adler-32 itself), and
// a raw stream carries no gzip CRC; yet libz.a's inflate.o names crc32 for
// its gzip wrapper, which links crc32.o with its tables: ~8 KB of the stub.
// Nothing calls this one; should a later use of zlib ever reach it, the
// process stops rather than accept data it has not checked. Any other use
// of crc32.o's symbols fails the link on a duplicate definition.
#include <zlib.h>

#include <cstdlib>

uLong ZEXPORT crc32(uLong, const Bytef*, uInt) { std::abort(); }
