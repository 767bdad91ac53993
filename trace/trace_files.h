#pragma once
// The tracing control files under the debug file system, and the word parser control files
// share.
#include "base/types.h"

namespace kern {

struct tracer_ops;
struct direntry;

// The options directory follows the current tracer: the old one's files go, the new one's come.
void trace_tracer_option_files_update(tracer_ops* old_tracer, tracer_ops* new_tracer);
direntry* trace_top_dir_get();
// Makes the tracing directory once the debug file system is ready: 0 or an error.
int trace_files_create();

struct trace_parser {
    u8 cont;
    char* buffer;
    u32 idx;
    u32 size;
};
int trace_parser_init(trace_parser* parser, u32 size);
void trace_parser_free(trace_parser* parser);
long trace_parser_get(trace_parser* parser, const char* user_buffer, u32 count, s64* position);
inline bool trace_parser_loaded(const trace_parser* p) { return p->idx != 0; }
inline bool trace_parser_cont(const trace_parser* p) { return p->cont; }

// The writes of the control files that tests drive directly.
struct open_file;
long trace_marker_write_text(const char* user_buffer, u32 count);
long trace_current_tracer_write(open_file* file, const char* user_buffer, u32 count, s64* position);
long trace_buffer_size_write(open_file* file, const char* user_buffer, u32 count, s64* position);
long trace_options_write(open_file* file, const char* user_buffer, u32 count, s64* position);
int trace_option_by_name(const char* name, int set);

// The per-CPU raw page file's reader (also the test entry).
struct trace_raw_reader;
trace_raw_reader* trace_raw_reader_make(int cpu);
void trace_raw_reader_free(trace_raw_reader* reader);
long trace_raw_pages_read(trace_raw_reader* reader, char* user_buffer, u32 count);
// Whole ring pages into the pipe: bytes placed, 0 (or -11 when non-blocking) with nothing to
// hand out, -22 for a position or length that is not whole pages.
struct pipe_record;
long trace_cpu_raw_splice(trace_raw_reader* reader, s64* position, pipe_record* pipe, u32 length, u32 flags);

#if !KERN_IMAGE
// Host tests: the debug file system's instance is gone; the next mount makes the files anew.
void trace_files_forget();
#endif

}  // namespace kern
