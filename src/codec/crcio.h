// CRC-checked transfer of entry data, text conversion (CR LF, Ctrl-Z,
// EUC-JP <-> Shift_JIS) and the progress indicator.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

extern std::int32_t reading_size;
extern std::int32_t indicator_threshold;
extern std::int32_t indicator_count;
extern int putc_euc_cache;
extern int getc_euc_cache;

void start_indicator(const char* name, std::int32_t size, const char* msg, int block);
void put_indicator(std::int32_t reached);
void finish_indicator(const char* name, const char* msg);
void finish_indicator2(const char* name, const char* msg, int percent);

std::uint16_t calccrc(const unsigned char* p, unsigned n);
int fread_crc(unsigned char* p, int n, std::FILE* fp);
void fwrite_crc(const unsigned char* p, int n, std::FILE* fp);

void init_code_cache();
int fread_txt(unsigned char* p, int n, std::FILE* fp);
int fwrite_txt(const unsigned char* p, int n, std::FILE* fp);
void putc_euc(int c, std::FILE* fp);

// Modes of copyfile.
enum : int {
    COPY_ARCHIVE_BYTES = 0, // unchanged, no CRC: entries carried over, the finished archive
    COPY_STORE_BINARY = 1,  // binary copy with CRC (storing without text conversion)
    COPY_EXTRACT = 2,       // CRC, text conversion on output
    COPY_STORE_TEXT = 3,    // CRC, text conversion on input
};
std::int32_t copyfile(std::FILE* f1, std::FILE* f2, std::int32_t size, int mode);
std::uint16_t encode_stored_crc(std::FILE* ifp, std::FILE* ofp, std::int32_t size,
                                std::int32_t* plain_size_out, std::int32_t* coded_size_out);

} // namespace kiv
