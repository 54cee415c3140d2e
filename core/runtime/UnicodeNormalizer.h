// The process's one source of the Unicode normaliser to form KC: every caller that normalises text
// (normalizeUtf8Nfkc, the folder tree's keys) takes it from here, so all of them agree on whether
// normalisation is available.
#pragma once

#include <unicode/normalizer2.h>

namespace nimbora {

// ICU's NFKC normaliser, loaded once; null when ICU's data cannot be loaded, and from the moment
// disableNfkcNormalizerForTesting is called. Safe on any thread.
const icu::Normalizer2* nfkcNormalizer();

// Makes nfkcNormalizer report "not available" for the rest of the process. For tests of that
// case, in a process of their own, before any text is normalised (keys made before and after
// would not agree).
void disableNfkcNormalizerForTesting();

}  // namespace nimbora
