// Making entry headers from files and writing them at every level.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "common/settings.h"
#include "format/header.h"

namespace kiv {

// Fills `header` for the file `path` whose lstat status is `status`. A
// link's target is `link_target` when given (as the caller read it), else
// read from `path`. A name that cannot fit the 255-byte record ('/' or a
// link's '|' and target included), or a link whose target cannot be read,
// is a fatal error: the add command refuses such names before it gets here.
// The method, level and generic form come from `settings`.
void init_header(const char* path, const struct stat* status, EntryHeader* header,
                 const Settings& settings, const std::string* link_target = nullptr);

// Writes the header of `header` at the current position of `stream` in the
// level of the record, in the generic form when `generic_format`. Afterwards the name
// reads with '/' and, at level 1, `packed_size` includes the extension
// headers. Writing the same record twice gives headers of the same length.
// A level-2 header whose length would be a multiple of 256 (it would read
// as the end mark) gets one padding byte after the CRC in extension 0x00.
// A name whose file part does not fit the level's one-byte size field is a
// fatal error, never a broken header.
void write_header(std::FILE* stream, EntryHeader* header, bool generic_format);

// Whether write_header can store the entry name `name` ('/' or a link's '|'
// and target included) at header `level`, in the generic form when
// `generic`: the one home of the level-0 and level-1 limits of the file part.
bool header_name_fits(const char* name, int level, bool generic);

void unix_to_generic_filename(char* name, int len);
std::uint32_t unix_to_generic_stamp(std::time_t t);

} // namespace kiv
