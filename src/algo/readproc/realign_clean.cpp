#include "algo/readproc/aligned_read.h"
#include "algo/readproc/realigner.h"

void Realigner::Engine::cleanReads(const RealignTarget&, const std::vector<Read*>&, AlignedReadMap&) {}
