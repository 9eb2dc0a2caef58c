#pragma once
// A surface search that failed inside a segmentation step.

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
