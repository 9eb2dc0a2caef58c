// Strativo: finds the retinal layer surfaces of one Bioptigen OCT volume.
//   Strativo [filename.OCT] [surfaces.xml]
#include <exception>
#include <iostream>

#include "strativo/run.h"

int main(int argc, char** argv) {
  try {
    return runStrativo(argc, argv);
  } catch (const std::exception& error) {
    // A failing library call (ITK, memory): one line instead of an abort.
    std::cerr << "Strativo: " << error.what() << std::endl;
    return 1;
  }
}
