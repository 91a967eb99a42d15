// What the two copy writers share (copying.h): whether a copy may replace the archive.

#include "copying.h"

namespace quorvane {

bool CopyWouldSplitLinks(RandomAccessFile& file) { return file.Identity().links > 1; }

}  // namespace quorvane
