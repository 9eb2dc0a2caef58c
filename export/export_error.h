#pragma once
// The one failure of StrativoExport: its text is the one line the program
// prints on standard error before it exits with status 1, having written
// nothing.

#include <stdexcept>

class ExportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
