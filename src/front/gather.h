// Gathering files to add: a growable pool of names turned into a counted
// vector, directory listing and cleaning of file vectors.
#pragma once

namespace kiv {

struct StringPool {
    int used_bytes;
    int string_count;
    int capacity;
    char* chars;
};

void init_sp(StringPool* pool);
void add_sp(StringPool* pool, const char* item, int length);
void finish_sp(StringPool* pool, int* count_out, char*** vector_out);
void free_sp(char** vector);

int find_files(const char* directory, int* count_out, char*** vector_out);
void free_files(int count, char** vector);
void cleaning_files(int* count_inout, char*** vector_inout);
int include_path_p(const char* directory, const char* name);

} // namespace kiv
