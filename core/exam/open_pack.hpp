#pragma once
// One opened question pack: the shared, read-only list of its questions,
// kept in App's open-pack cache. Its contents come with pack opening; the
// cache and its holders only pass shared handles around.

namespace vellix::exam {

struct OpenPack {};

}  // namespace vellix::exam
