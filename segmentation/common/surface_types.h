#pragma once
// Surfaces as the segmentation stores them.

#include <vector>

// One retinal surface: one row per B-scan (index y), each row one depth
// index z per A-scan (index x).
using Surface = std::vector<std::vector<int>>;

// Several surfaces, shallowest first unless the owner says otherwise.
using SurfaceList = std::vector<Surface>;
