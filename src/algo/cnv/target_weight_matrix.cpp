/*
 * Keeps the coverage table as separately allocated rows, so dropping or reordering targets moves
 * row pointers, while changing the set of samples touches every row. Medians are cached per
 * direction behind a validity flag: an edit clears the flag of each list whose values it could
 * change, and computeMedians() refills stale lists on request. Every method that changes the shape
 * has to keep rowData, rows or cols, the names or targets and the median lists in step.
 */
#include "algo/cnv/target_weight_matrix.h"

#include <cmath>
#include <cstring>
#include <string>

#include "algo/cnv/order_stats.h"

TargetWeightMatrix::TargetWeightMatrix(int numTargets, int numSamples)
    : Matrix(numTargets, numSamples),
      targetMedians(size_t(numTargets), 0.0),
      sampleMedians(size_t(numSamples), 0.0),
      targetMediansValid(true),
      sampleMediansValid(true) {
  rowData.reserve(size_t(numTargets));
  for (int i = 0; i < numTargets; ++i) {
    rowData.emplace_back(new double[size_t(numSamples)]);
    std::fill(rowData.back().get(), rowData.back().get() + numSamples, 0.0);
  }
}

TargetWeightMatrix::TargetWeightMatrix(int numTargets, int numSamples, std::vector<std::unique_ptr<double[]>> rows)
    : Matrix(numTargets, numSamples),
      rowData(std::move(rows)),
      targetMedians(size_t(numTargets), 0.0),
      sampleMedians(size_t(numSamples), 0.0) {}

// The delegated constructor leaves both validity flags false, which is why the computeMedians()
// call in the body fills both lists.
TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : TargetWeightMatrix(m.rows, m.cols, m.toRowArrays()) {
  computeMedians("all");
}

// The flags of the copy start false, so a list that is stale here stays stale there and is
// computed when first asked for.
std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
  auto c = std::make_unique<TargetWeightMatrix>(rows, cols, toRowArrays());
  if (targetMediansValid) {
    c->targetMedians = targetMedians;
    c->targetMediansValid = true;
  }
  if (sampleMediansValid) {
    c->sampleMedians = sampleMedians;
    c->sampleMediansValid = true;
  }
  c->sampleNames = sampleNames;
  c->targets = targets;
  return c;
}

// One cell affects one row median and one column median, but a flag covers its whole list, so the
// next request recomputes the full list. Code that writes to rowData directly has to clear both
// flags itself.
void TargetWeightMatrix::set(int row, int col, double value) {
  rowData[size_t(row)][size_t(col)] = value;
  targetMediansValid = false;
  sampleMediansValid = false;
}

std::vector<std::unique_ptr<double[]>> TargetWeightMatrix::toRowArrays() const {
  std::vector<std::unique_ptr<double[]>> out;
  out.reserve(size_t(rows));
  for (int i = 0; i < rows; ++i) {
    out.emplace_back(new double[std::max<size_t>(size_t(cols), 1)]);
    std::copy(rowData[size_t(i)].get(), rowData[size_t(i)].get() + cols, out.back().get());
  }
  return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::toRowMajorArray() const {
  std::unique_ptr<double[]> out(new double[std::max<size_t>(size_t(rows) * size_t(cols), 1)]);
  for (int i = 0; i < rows; ++i)
    std::copy(rowData[size_t(i)].get(), rowData[size_t(i)].get() + cols, out.get() + size_t(i) * size_t(cols));
  return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::toColumnMajorArray() const {
  std::unique_ptr<double[]> out(new double[std::max<size_t>(size_t(rows) * size_t(cols), 1)]);
  // Element (i, j) lands at i + j * rows: with 3 rows, row 1 of column 2 goes to index 1 + 2 * 3 =
  // 7.
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) out[size_t(i) + size_t(j) * size_t(rows)] = rowData[size_t(i)][size_t(j)];
  return out;
}

void TargetWeightMatrix::computeMedians(const char* which) {
  const bool all = std::strcmp(which, "all") == 0;
  const bool row = all || std::strcmp(which, "row") == 0;
  const bool column = all || std::strcmp(which, "column") == 0;
  if (row && !targetMediansValid) {
    targetMedians.resize(size_t(rows));
    for (int i = 0; i < rows; ++i) targetMedians[size_t(i)] = median(rowData[size_t(i)].get(), cols, false);
    targetMediansValid = true;
  }
  if (column && !sampleMediansValid) {
    sampleMedians.resize(size_t(cols));
    // A column is scattered over the row arrays, so it is gathered here first. The buffer is
    // refilled completely for each column, so nothing carries over from the one before.
    std::vector<double> scratch(static_cast<size_t>(rows));
    for (int j = 0; j < cols; ++j) {
      for (int i = 0; i < rows; ++i) scratch[size_t(i)] = rowData[size_t(i)][size_t(j)];
      sampleMedians[size_t(j)] = median(scratch.data(), rows, true);
    }
    sampleMediansValid = true;
  }
}

std::vector<double> TargetWeightMatrix::getTargetMedians() {
  computeMedians("row");
  return targetMedians;
}

std::vector<double> TargetWeightMatrix::getSampleMedians() {
  computeMedians("column");
  return sampleMedians;
}

// The other rows keep their values, so their medians stay right and only the removed entry goes.
// Each column loses a value, which makes every sample median stale.
void TargetWeightMatrix::removeTarget(int i) {
  rowData.erase(rowData.begin() + i);
  if (size_t(i) < targetMedians.size()) targetMedians.erase(targetMedians.begin() + i);
  if (!targets.empty()) targets.erase(targets.begin() + i);
  --rows;
  sampleMediansValid = false;
}

// Closes the gap inside each row without reallocating: with 4 columns and j = 1, columns 2 and 3
// move to 1 and 2. The last slot stays allocated but lies beyond cols, so cols must be used as the
// row length.
void TargetWeightMatrix::removeSample(int j) {
  for (auto& r : rowData) std::copy(r.get() + j + 1, r.get() + cols, r.get() + j);
  if (size_t(j) < sampleMedians.size()) sampleMedians.erase(sampleMedians.begin() + j);
  if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + j);
  --cols;
  targetMediansValid = false;
}

// Removes the first sample of that name and returns at once, because sampleNames has just changed
// under the loop. An unknown name leaves the matrix as it was.
void TargetWeightMatrix::removeSampleByName(const char* name) {
  for (size_t j = 0; j < sampleNames.size(); ++j)
    if (std::strcmp(sampleNames[j], name) == 0) {
      removeSample(int(j));
      return;
    }
}

// Compacts the rows in one pass: with 5 rows and {1, 3} to remove, rows 0, 2 and 4 end up at 0, 1
// and 2. The single cursor next is why the indices must ascend; an index that comes too late is
// never matched and blocks those after it.
void TargetWeightMatrix::removeTargets(const std::vector<int>& rowsToRemove) {
  size_t next = 0, out = 0;
  for (size_t i = 0; i < size_t(rows); ++i) {
    if (next < rowsToRemove.size() && size_t(rowsToRemove[next]) == i) {
      ++next;
      continue;
    }
    // Before the first removal out equals i; a unique_ptr moved onto itself this way keeps its
    // row.
    rowData[out] = std::move(rowData[i]);
    if (i < targetMedians.size()) targetMedians[out] = targetMedians[i];
    if (!targets.empty()) targets[out] = targets[i];
    ++out;
  }
  rowData.resize(out);
  if (targetMedians.size() > out) targetMedians.resize(out);
  if (!targets.empty()) targets.resize(out);
  rows = int32_t(out);
  sampleMediansValid = false;
}

// Rows are moved, not copied, and rows that newTargets does not name are freed when rowData is
// replaced. The taken flags stop a name listed twice from moving the same row twice: its second
// entry would find a null pointer, and gets a zero row instead.
void TargetWeightMatrix::reorderTargets(const std::vector<const TargetInterval*>& newTargets) {
  std::vector<bool> taken(size_t(rows), false);
  std::vector<std::unique_ptr<double[]>> fresh;
  fresh.reserve(newTargets.size());
  for (const TargetInterval* t : newTargets) {
    int found = -1;
    // Only the first row of a name counts.
    for (int i = 0; i < rows; ++i)
      if (i < int(targets.size()) && targets[size_t(i)]->name == t->name) {
        found = i;
        break;
      }
    if (found >= 0 && !taken[size_t(found)]) {
      taken[size_t(found)] = true;
      fresh.push_back(std::move(rowData[size_t(found)]));
    } else {
      fresh.emplace_back(new double[std::max<size_t>(size_t(cols), 1)]);
      std::fill(fresh.back().get(), fresh.back().get() + cols, 0.0);
    }
  }
  rowData = std::move(fresh);
  rows = int32_t(newTargets.size());
  targets = newTargets;
  targetMedians.assign(size_t(rows), 0.0);
  sampleMedians.assign(size_t(cols), 0.0);
  targetMediansValid = false;
  sampleMediansValid = false;
}

// Row arrays have no spare room, so each row is rebuilt at the combined width, with the columns of
// other after the existing ones. Row i is joined to row i without comparing targets. Only the name
// pointers are appended, so their text has to outlive this matrix.
void TargetWeightMatrix::appendSamples(const TargetWeightMatrix& other) {
  for (const char* n : other.sampleNames) sampleNames.push_back(n);
  const int total = cols + other.cols;
  for (int i = 0; i < rows; ++i) {
    std::unique_ptr<double[]> r(new double[std::max<size_t>(size_t(total), 1)]);
    std::copy(rowData[size_t(i)].get(), rowData[size_t(i)].get() + cols, r.get());
    std::copy(other.rowData[size_t(i)].get(), other.rowData[size_t(i)].get() + other.cols, r.get() + cols);
    rowData[size_t(i)] = std::move(r);
  }
  cols = total;
  sampleMedians.resize(size_t(cols), 0.0);
  targetMediansValid = false;
  sampleMediansValid = false;
}

// With ordered set, entry i must equal row i in contig, begin, end and name. Otherwise each entry
// is looked up by name, the first row of that name is taken, and its coordinates must agree.
// Differing lengths fail in both cases.
bool TargetWeightMatrix::matchTargets(const std::vector<const TargetInterval*>& list, bool ordered) const {
  if (int(list.size()) != rows || int(targets.size()) != rows) return false;
  auto same = [](const TargetInterval* a, const TargetInterval* b) {
    return std::strcmp(a->contig, b->contig) == 0 && a->begin == b->begin && a->end == b->end;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (ordered) {
      if (!same(list[i], targets[i]) || list[i]->name != targets[i]->name) return false;
      continue;
    }
    const TargetInterval* match = nullptr;
    for (const TargetInterval* t : targets)
      if (t->name == list[i]->name) {
        match = t;
        break;
      }
    if (!match || !same(match, list[i])) return false;
  }
  return true;
}

std::unique_ptr<double[]> TargetWeightMatrix::sampleColumn(int j) const {
  std::unique_ptr<double[]> out(new double[std::max<size_t>(size_t(rows), 1)]);
  for (int i = 0; i < rows; ++i) out[size_t(i)] = get(i, j);
  return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::targetRow(int i) const {
  std::unique_ptr<double[]> out(new double[std::max<size_t>(size_t(cols), 1)]);
  std::copy(rowData[size_t(i)].get(), rowData[size_t(i)].get() + cols, out.get());
  return out;
}

// A matrix without rows gives 0.0 / 0, a NaN, for each column.
std::vector<double> columnMeans(const TargetWeightMatrix& m) {
  std::vector<double> out(size_t(m.cols));
  for (int j = 0; j < m.cols; ++j) {
    double s = 0;
    for (int i = 0; i < m.rows; ++i) s += m.get(i, j);
    out[size_t(j)] = s / m.rows;
  }
  return out;
}
