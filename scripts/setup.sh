#!/usr/bin/env bash
# Installs everything Strativo needs to build, test and benchmark on a fresh
# Debian machine. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  cmake g++ make
  # the test script checks every source against .clang-format
  clang-format
  libinsighttoolkit4-dev
  libtinyxml-dev
  libtinyxml2-dev
  libgtest-dev
  libpng-dev
  libboost-graph-dev
  # StrativoReport streams documents with expat and draws its pictures with
  # cairo, its text in DejaVu Sans.
  libexpat1-dev libcairo2-dev pkg-config fonts-dejavu-core
  # A headless browser opens the report's page in its test.
  chromium
  # The report's tests kill it at each step of replacing its folder.
  strace
  # StrativoReview serves its page with cpp-httplib
  libcpp-httplib-dev
  # and reads and writes its JSON with nlohmann-json (as Strativo writes its
  # run record and StrativoReport reads it); its page is tested in headless
  # chromium through selenium
  nlohmann-json3-dev python3-selenium chromium-driver
  # StrativoExport writes zips with libzip and gzip with zlib; its tests read
  # the results with NumPy and nibabel
  libzip-dev zlib1g-dev python3-numpy python3-nibabel
  # SHA-256 names the document a run record or a saved review belongs to
  libssl-dev
  # batch runs (workflow/) and the single-node Slurm cluster of their test
  snakemake
  python3-pytest
  # a cohort's study: its tables, mixed models and plots (workflow/scripts/study_*.py)
  python3-pandas python3-statsmodels python3-scipy python3-matplotlib
  slurmctld slurmd slurm-client munge
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
