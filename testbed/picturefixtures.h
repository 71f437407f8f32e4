#pragma once

// Pictures as a hostile peer sends them, made in the test: nothing large is
// kept in the repository.

#include <QByteArray>

namespace zarn::test {

// A valid PNG (8-bit RGB) whose header claims width x height and whose one
// IDAT holds that many rows of zeros, compressed: a few MB at most that
// decode to width x height x 4 bytes (12000 x 12000 is 420 KB of file and
// about 570 MB decoded).
QByteArray claimingPng(int width, int height);

} // namespace zarn::test
