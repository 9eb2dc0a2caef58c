// Outer-surface step. Placeholder until the outer segmentation lands: the
// run then writes whatever surfaces the segmenter holds.
#include "strativo/layer_segmenter.h"

void LayerSegmenter::segmentOuterSurfaces() {}

SurfaceList LayerSegmenter::segmentOuterBand(int, int, Surface) { return {}; }
