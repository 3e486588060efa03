// A large archive file for benchmarks: the header, then count records made by
// record(i), written in chunks of 65,536 records.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/node_data.h"

template <class MakeRecord>
void write_bench_archive(const std::string& path, std::uint64_t count, MakeRecord record) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !qv_write_archive_header(fd)) std::abort();
    std::vector<knv_arc_record> chunk;
    chunk.reserve(65536);
    off_t at = qv_archive_file::header_size;
    for (std::uint64_t i = 0; i < count; ++i) {
        chunk.push_back(record(i));
        if (chunk.size() == chunk.capacity() || i + 1 == count) {
            std::size_t bytes = chunk.size() * sizeof(knv_arc_record);
            if (::pwrite(fd, chunk.data(), bytes, at) != static_cast<ssize_t>(bytes)) std::abort();
            at += static_cast<off_t>(bytes);
            chunk.clear();
        }
    }
    ::close(fd);
}
