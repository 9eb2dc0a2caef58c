#pragma once
// The 25 retinal surface types that surface documents name, and the rules
// by which a version-3 surface name is matched to one of them.
//
// Each type has a display name ending in its abbreviation in parentheses,
// a version-4 label code, and for surfaces documents a version-3 number
// (the names "1" to "9" that older surfaces files use). Names are matched
// through keys: lower case, letters and digits only, so "IS/OS junction
// (IS/OSJ)" has the abbreviation key "isosj".

#include <string>

namespace upgrade {

struct SurfaceType {
  const char* name;            // "IS/OS junction (IS/OSJ)"
  const char* labelCode;       // "110"; "NA" for types without one
  const char* version3Number;  // "7"; "NA" for types without one
};

constexpr int kSurfaceTypeCount = 25;
constexpr int kUnknownSurfaceType = 0;  // "NA (NA)"

// The type at `index` (0 to 24). An index outside the table yields type 0,
// so a record holding a stray index still writes a valid document.
const SurfaceType& surfaceType(int index);

// The matching key of any text: lower case, letters and digits only.
std::string matchingKey(const std::string& text);

// The key of a type's abbreviation, the text between the last "(" and the
// last ")" of its name.
std::string abbreviationKey(int index);

// Type of a reference surface's name: the first type (0 to 24) whose
// abbreviation key occurs anywhere in the name's key, or -1 for none.
int matchReferenceSurfaceName(const std::string& name);

// Type of a name in a surfaces document: the first type whose abbreviation
// key occurs in the name's key or whose version-3 number equals the name's
// key, or -1 for none. The position rule is applied by the caller through
// positionalSurfaceType.
int matchSurfacesName(const std::string& name);

// Strativo writes its eight surfaces in a fixed order from the top of the
// retina down; a matched surface at position 0 to 7 takes the type of that
// position. Returns -1 for positions 8 and above.
int positionalSurfaceType(int position);

}  // namespace upgrade
