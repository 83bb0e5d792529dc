// How names and parameter dictionaries appear in the library's log lines.
//
// In debug mode (and only when the public facade is linked in) internal short names are shown next
// to their public names ("za_screen (_sn)"), error codes next to their names, and dictionaries and
// arrays one entry per line, sorted. Outside debug mode every helper gives the plain name or the
// plain description, so ordinary log lines cost no more than that.
#ifndef MEASUREMENT_FOUNDATION_DESCRIPTION_HELPERS_H_
#define MEASUREMENT_FOUNDATION_DESCRIPTION_HELPERS_H_

#include <string>
#include <string_view>

#include "measurement/foundation/names.h"
#include "measurement/foundation/value.h"

// "public (internal)" for an internal name the map knows, in debug mode; else the name. Among
// several public names for one internal name, one without the prefix "zezuvizo_" is preferred.
std::string APMNameForDisplayWithMap(std::string_view name, const APMNameMap& map);
std::string APMEventNameForDisplay(std::string_view name);
std::string APMParameterNameForDisplay(std::string_view name);
// Names beginning with "_exp_" show as "experiment_id (<name>)" whatever the mode.
std::string APMUserPropertyNameForDisplay(std::string_view name);

// In debug mode a dictionary becomes one "<indent>    <name> = <value>;" line per entry, sorted
// case-insensitively, between "<indent>{" and "<indent>}", with arrays expanded and "_err" codes
// named; otherwise the plain description.
std::string APMDescriptionOfObject(const APMObject& object);
std::string APMDescriptionOfObject(const APMParameters& parameters);
std::string APMDescriptionOfDictionaryWithIndent(const APMObject& object, std::string_view indent);
std::string APMDescriptionOfDictionaryWithIndent(const APMParameters& parameters,
                                                 std::string_view indent);
// In debug mode each element of an array on its own line (dictionaries indented by four spaces);
// otherwise the plain description.
std::string APMDescriptionOfArrayWithIndent(const APMObject& object);

#endif  // MEASUREMENT_FOUNDATION_DESCRIPTION_HELPERS_H_
