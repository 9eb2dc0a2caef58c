#pragma once
// A surfaces document with some depths changed: the bytes of the document as
// it was read, with the text of every changed depth replaced and nothing else
// touched, so that every other depth, and every other byte, stays as it was
// (version, layout, names, comments). The review saves its corrections so,
// and the label import writes its surfaces into the layout of a model.

#include <string>

#include "report/layer_document.h"

// `original` holds the bytes `before` was read from; `after` is `before`
// with some depths changed (same form, grid and surfaces). Returns the bytes
// of the corrected document: each changed depth's element text replaced by
// the new whole number. Throws std::runtime_error, naming the place, when
// the bytes do not parse, when a changed depth's text is not a plain run of
// bytes in the file (an entity or a character reference), or when the file
// holds no element for it. Cost: one streaming pass over the bytes.
std::string patchDepths(const std::string& original, const LayerDocument& before, const LayerDocument& after);
