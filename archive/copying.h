#pragma once

// What the two copy writers share: their output, and whether a copy may replace the archive.
//
// The output writes a copy piece after piece (and hashes it for a signature); the test tells
// whether a copy may take the archive's place at all.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "fileio.h"
#include "interrupt.h"
#include "mpqformat.h"
#include "progress.h"

namespace quorvane {

// Whether the archive in `file` has more than one hard link, and so must not be replaced by a
// copy: the other names would keep the old archive.
bool CopyWouldSplitLinks(RandomAccessFile& file);

// Stored bytes are copied in pieces of this size: large enough that the copy runs at the speed
// of the disk, small enough to keep memory flat whatever the archive's size.
constexpr std::size_t CopyPiece = 4u << 20;

// Writes what goes out, one piece after the other, and hashes it from the signed range's start
// when the archive is signed.
class Output {
  public:
    Output(RandomAccessFile& out, std::uint64_t total, const ProgressFunction& progress)
        : out_(out), total_(total), progress_(progress) {}
    void StartHash() { md5_ = std::make_unique<mpq::Md5>(); }
    void Write(const std::string& bytes) {
        out_.WriteAt(position_, bytes.data(), bytes.size());
        if (md5_) md5_->Update(bytes.data(), bytes.size());
        position_ += bytes.size();
        if (progress_) progress_(position_, total_);
    }
    void Copy(RandomAccessFile& in, std::uint64_t from, std::uint64_t length) {
        std::string piece;
        for (std::uint64_t done = 0; done < length; done += piece.size()) {
            ThrowIfInterrupted();
            piece.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(CopyPiece, length - done)));
            in.ReadAt(from + done, piece.data(), piece.size());
            Write(piece);
        }
    }
    std::array<unsigned char, 16> FinishHash() { return md5_->Finish(); }

  private:
    RandomAccessFile& out_;
    std::uint64_t position_ = 0, total_;
    const ProgressFunction& progress_;
    std::unique_ptr<mpq::Md5> md5_;
};

}  // namespace quorvane
