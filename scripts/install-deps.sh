#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent: only packages that are not installed yet are fetched.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config mold
  # libraries
  zlib1g-dev libdeflate-dev libssl-dev liblmdb-dev libbz2-dev liblzma-dev
  libboost-dev
  libopencv-ml-dev nlohmann-json3-dev  # random forests and model documents of the model-based variant filter
  libpython3.11-dev  # the embedded interpreter of the Python algorithm
  # reference LAPACK/BLAS; never OpenBLAS, whose alternatives would take over
  # liblapack.so.3 and make results depend on the processor
  liblapack-dev libblas-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  samtools bcftools tabix bwa dwgsim lmdb-utils python3-pysam python3
  openssl time curl sambamba
  acl  # setfacl and getfacl: the ACLs of the kept earlier files in the Python tests
  e2fsprogs  # a block-mapped ext2 image for the commit's free-space tests
  picard-tools r-base-core  # peers of the read QC metrics (r-base-core draws their charts)
  graphviz  # renders the assembly graph dumps in the graph tests
  freebayes  # peer of the variant callers
  python3-sklearn  # peer of the mixture-model benchmark
  python3-numpy  # independent pseudo-inverse check of the copy-number matrices
  delly  # peer of the structural-variant benchmark (bench/sv.sh)
  cnvkit r-bioc-dnacopy  # peer of the copy-number segmentation (its CBS runs in R)
  libhdf5-dev hdf5-tools python3-h5py  # panel-of-normals files and their independent checks
  qemu-user  # PairHMM kernel selection tests on emulated older processors
  python3-parasail  # independent scores of the Smith-Waterman aligner
  python3-pyflakes  # lints the Python the driver embeds
  htslib-test  # CRAM files written by another writer, read in the CRAM input tests
  parasail libparasail-dev libssw-dev  # aligner peers, linked into the benchmark only
  minimap2  # spliced alignment of the generated RNA reads (RNASplitReadsAtJunction tests)
  mosdepth  # coverage peer of the hybrid-selection and depth-of-coverage benchmarks
  snakemake  # runs workflows/*.smk (scatter by --shard, gather by the merge modes) and their test
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
