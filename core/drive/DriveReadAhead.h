// Whether the drive's reads queue read-ahead work: on unless a test or a benchmark turned it off
// to measure or inspect the reads alone. Not a user setting.
#pragma once

namespace nimbora {

// Process-wide; takes effect at the next block a read loads. Any thread may call these.
void setDriveReadAhead(bool enabled);
bool driveReadAhead();

}  // namespace nimbora
