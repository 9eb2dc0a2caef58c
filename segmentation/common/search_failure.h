#pragma once
// A surface search that failed inside a segmentation step.

#include <cstdint>
#include <stdexcept>
#include <string>

// Thrown by the search adapters when the graph search throws: `step` names
// the search in the words of the run's message ("the top surface at full
// resolution"), `cause` is the graph search's own text. what() is "the
// search for <step> failed: <cause>". Nothing of the step's result exists
// then, and no surfaces file may be written.
class SearchFailure : public std::runtime_error {
public:
  SearchFailure(const std::string& step, const std::string& cause)
      : std::runtime_error("the search for " + step + " failed: " + cause), m_Step(step), m_Cause(cause) {}

  const std::string& step() const { return m_Step; }
  const std::string& cause() const { return m_Cause; }

private:
  std::string m_Step;
  std::string m_Cause;
};

// Thrown by the search adapters when the memory check of the graph search
// finds no room for a search's graph, before any of it is built: `step` as
// above, `need` the bytes the process would hold at least with that graph,
// `limit` the bytes it may use and `limitName` which limit that is. Nothing
// of the step's result exists then, and no surfaces file may be written.
class SearchMemoryRefusal : public std::runtime_error {
public:
  SearchMemoryRefusal(const std::string& step, uint64_t need, uint64_t limit, const std::string& limitName)
      : std::runtime_error("the search for " + step + " needs more memory than this process may use"),
        m_Step(step),
        m_Need(need),
        m_Limit(limit),
        m_LimitName(limitName) {}

  const std::string& step() const { return m_Step; }
  uint64_t need() const { return m_Need; }
  uint64_t limit() const { return m_Limit; }
  const std::string& limitName() const { return m_LimitName; }

private:
  std::string m_Step;
  uint64_t m_Need;
  uint64_t m_Limit;
  std::string m_LimitName;
};

// Thrown by the search adapters when a search's pins cannot all hold (see
// pinned_depths.h): `name` is the caller's name of the surface where nothing
// is left (StagePins::names), `x` and `y` the column on the search's grid,
// `outside` whether a pin lies outside the depths the search covers (else
// the smoothness limits and separations leave no depth there). what() names
// the step and the place.
class PinsCannotHold : public std::runtime_error {
public:
  PinsCannotHold(const std::string& step, int name, int x, int y, bool outside, const std::string& detail)
      : std::runtime_error("the pins cannot all hold in the search for " + step + ": " + detail),
        m_Step(step),
        m_Name(name),
        m_X(x),
        m_Y(y),
        m_Outside(outside) {}

  const std::string& step() const { return m_Step; }
  int name() const { return m_Name; }
  int x() const { return m_X; }
  int y() const { return m_Y; }
  bool outside() const { return m_Outside; }

private:
  std::string m_Step;
  int m_Name, m_X, m_Y;
  bool m_Outside;
};
