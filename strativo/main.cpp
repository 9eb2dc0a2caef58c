// Strativo: finds the retinal layer surfaces of one Bioptigen OCT volume.
//   Strativo [filename.OCT] [surfaces.xml]
#include <exception>
#include <iostream>

#include "imageops/image_ops.h"
#include "segmentation/common/search_failure.h"
#include "strativo/memory_reuse.h"
#include "strativo/run.h"

// Every failure of a run ends here, as one message and status 1; nothing has
// been written then (the surfaces file is written only at the end of a run).
int main(int argc, char** argv) {
  keepFreedMemoryForReuse();
  try {
    return runStrativo(argc, argv);
  } catch (const SearchFailure& failure) {
    // The graph search's own text on standard output, where the search
    // steps have always printed it, then the run's verdict.
    std::cout << failure.cause() << std::endl;
    std::cerr << "ERROR: the search for " << failure.step() << " failed; no surfaces file is written." << std::endl;
  } catch (const DepthRangeError& error) {
    std::cout << error.what() << std::endl;
  } catch (const std::exception& error) {
    // A refused volume, a failing library call (ITK, memory): one line
    // instead of an abort.
    std::cerr << "Strativo: " << error.what() << std::endl;
  }
  return 1;
}
