// A libvips source over a file descriptor that fails its next read once the build is to stop:
// libjpeg and the other decoders can spend minutes between two pixels handed on, but they read
// their input a few kilobytes at a time all along.
#pragma once

#include <vips/vips8>

#include "launcher/server/thumbs/build_guard.hpp"

namespace corvia::server {

// Reads and seeks a duplicate of the descriptor, as a descriptor source does (sharing its file
// offset); `guard` must outlive the source and every image loaded from it.
vips::VSource guardedSource(int fd, BuildGuard& guard);

}  // namespace corvia::server
