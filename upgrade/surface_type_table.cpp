/*
 * Turns surface names and positions into row numbers of one constant table, and row numbers back
 * into its entries. Both matchers reduce the name with matchingKey and scan the rows upward, so
 * the lowest matching row wins. The abbreviation keys they search for are built once from the
 * table itself. Lookups by row fall back to row 0 for an index out of range, while the matchers
 * and the position lookup answer -1.
 */
#include "upgrade/surface_type_table.h"

#include <array>
#include <cctype>

namespace upgrade {
namespace {

// The row number is the type number: kUnknownSurfaceType and kPositionalTypes refer to rows by it,
// so moving a row changes what they mean.
const SurfaceType kSurfaceTypes[kSurfaceTypeCount] = {
    {"NA (NA)", "NA", "NA"},
    {"Inner boundary of posterior hyaloid border (IB_PHB)", "-40", "NA"},
    {"Outer boundary of posterior hyaloid border (OB_PHB)", "-30", "NA"},
    {"Inner boundary of ERM (IB_ERM)", "-20", "NA"},
    {"Outer boundary of ERM (OB_ERM)", "-10", "NA"},
    {"ILM (ILM)", "10", "1"},
    {"RNFL-GCL (RNFL-GCL)", "20", "NA"},
    {"GCL-IPL (GCL-IPL)", "30", "2"},
    {"IPL-INL (IPL-INL)", "40", "3"},
    {"INL-OPL (INL-OPL)", "50", "4"},
    {"OPL-Henles fiber layer (OPL-HFL)", "60", "5"},
    {"Henles fiber layer-ONL (HFL-ONL)", "70", "NA"},
    {"Inner boundary of ELM (IB_ELM)", "80", "NA"},
    {"Outer boundary of ELM (OB_ELM)", "90", "NA"},
    {"Boundary of myoid and ellipsoid of inner segments (BMEIS)", "100", "6"},
    {"IS/OS junction (IS/OSJ)", "110", "7"},
    {"Inner boundary of OPR (IB_OPR)", "120", "NA"},
    {"Outer boundary of OPR (OB_OPR)", "130", "NA"},
    {"Inner boundary of RPE (IB_RPE)", "140", "8"},
    {"Outer boundary of RPE (OB_RPE)", "150", "9"},
    {"Bruchs membrane (BM)", "160", "NA"},
    {"Choriocapillaris-Sattlers layer (C-SL)", "170", "NA"},
    {"Sattlers layer-Hallers layer (SL-HL)", "180", "NA"},
    {"Hallers layer-Sclera (HL-S)", "190", "NA"},
    {"Reference surface for OCT flattening (REF)", "NA", "NA"},
};

// ILM, IPL-INL, INL-OPL, OPL-HFL, BMEIS, IS/OSJ, IB_RPE, OB_RPE.
const int kPositionalTypes[] = {5, 8, 9, 10, 14, 15, 18, 19};

std::array<std::string, kSurfaceTypeCount> makeAbbreviationKeys() {
  std::array<std::string, kSurfaceTypeCount> keys;
  for (int i = 0; i < kSurfaceTypeCount; ++i) {
    const std::string name = kSurfaceTypes[i].name;
    const std::size_t open = name.rfind('(');
    const std::size_t close = name.rfind(')');
    // Each row needs text between its last parentheses: an empty key would be found in every name.
    keys[i] = matchingKey(name.substr(open + 1, close - open - 1));
  }
  return keys;
}

const std::array<std::string, kSurfaceTypeCount>& abbreviationKeys() {
  static const std::array<std::string, kSurfaceTypeCount> keys = makeAbbreviationKeys();
  return keys;
}

}  // namespace

const SurfaceType& surfaceType(int index) {
  if (index < 0 || index >= kSurfaceTypeCount) index = kUnknownSurfaceType;
  return kSurfaceTypes[index];
}

std::string matchingKey(const std::string& text) {
  std::string key;
  key.reserve(text.size());
  for (const char c : text) {
    // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
    // plain char of 0x80 or above may be.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) key.push_back(static_cast<char>(std::tolower(u)));
  }
  return key;
}

std::string abbreviationKey(int index) {
  if (index < 0 || index >= kSurfaceTypeCount) index = kUnknownSurfaceType;
  return abbreviationKeys()[index];
}

int matchReferenceSurfaceName(const std::string& name) {
  const std::string key = matchingKey(name);
  for (int i = 0; i < kSurfaceTypeCount; ++i) {
    // Row order settles overlaps: "BMEIS" gives "bmeis", which also contains the "bm" of row 20,
    // but row 14 is tested first.
    if (key.find(abbreviationKeys()[i]) != std::string::npos) return i;
  }
  return -1;
}

int matchSurfacesName(const std::string& name) {
  const std::string key = matchingKey(name);
  for (int i = 0; i < kSurfaceTypeCount; ++i) {
    if (key.find(abbreviationKeys()[i]) != std::string::npos) return i;
    // The whole key must equal the number: "7" gives type 15, "Surface 7" gives none. Keys are
    // lower case, so the "NA" entries cannot match.
    if (key == kSurfaceTypes[i].version3Number) return i;
  }
  return -1;
}

int positionalSurfaceType(int position) {
  // The bound 8 is the length of kPositionalTypes; position 2, for example, gives type 9.
  if (position < 0 || position >= 8) return -1;
  return kPositionalTypes[position];
}

}  // namespace upgrade
