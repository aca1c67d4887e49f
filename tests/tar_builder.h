// Tar archives made byte by byte, as an attacker or a careless packer would
// make them, and gzip around them (stored blocks: no compressor needed, so the
// same archives are made on the emulated router).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct tar_entry {
    std::string name;
    char type = '0';         // '0' file, '1' hard link, '2' symbolic link, '5' directory, ...
    std::string link;        // a link's target
    std::string data;        // a file's bytes
    std::string long_name;   // given as a GNU long name ('L') before the header
    std::string long_link;   // given as a GNU long link ('K')
    std::string pax;         // pax records ("path=...") before the header
    int mode = 0644;
};

// The header h with its checksum made right for its bytes.
inline std::string tar_summed(std::string h)
{
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// One 512-byte header; the checksum is filled in last.
inline std::string tar_header(const std::string &name, char type, const std::string &link,
                              unsigned long long size, bool posix = true, int mode = 0644)
{
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    snprintf(&h[100], 8, "%07o", mode);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    snprintf(&h[124], 12, "%011llo", size);
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
    if (posix)
        memcpy(&h[257], "ustar\0" "00", 8);
    else
        memcpy(&h[257], "ustar  ", 8);
    return tar_summed(h);
}

inline std::string tar_padded(const std::string &data)
{
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// A pax record: "<length> <key>=<value>\n", the length counting itself.
inline std::string pax_record(const std::string &key, const std::string &value)
{
    std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len)
        len++;
    return std::to_string(len) + body;
}

inline std::string tar_of(const std::vector<tar_entry> &entries, bool end = true)
{
    std::string out;
    for (const tar_entry &e : entries) {
        if (!e.long_name.empty()) {
            out += tar_header("././@LongLink", 'L', "", e.long_name.size() + 1, false);
            out += tar_padded(e.long_name + '\0');
        }
        if (!e.long_link.empty()) {
            out += tar_header("././@LongLink", 'K', "", e.long_link.size() + 1, false);
            out += tar_padded(e.long_link + '\0');
        }
        if (!e.pax.empty()) {
            out += tar_header("PaxHeader", 'x', "", e.pax.size());
            out += tar_padded(e.pax);
        }
        out += tar_header(e.name, e.type, e.link, e.data.size(), true, e.mode);
        out += tar_padded(e.data);
    }
    if (end)
        out += std::string(1024, '\0');
    return out;
}

inline uint32_t crc32_of(const std::string &data)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// data as a gzip file of stored deflate blocks.
inline std::string gzip_of(const std::string &data)
{
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(data.size() - at, 65535);
        bool last = at + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    uint32_t crc = crc32_of(data);
    uint32_t size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}
