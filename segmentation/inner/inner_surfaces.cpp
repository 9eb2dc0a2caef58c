// Inner-surface step. Placeholder until the inner segmentation lands.
#include "strativo/layer_segmenter.h"

void LayerSegmenter::segmentInnerSurfaces() {}
