// Helpers of the model tests: headers, lines and tiny forests built in memory.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace model_test {

// INFO DP (Integer, 1), MQ (Float, 1), DP4 (Integer, 4), AF (Float, A),
// X (Integer, 2), S (String, 1), Z (Integer, 1), F (Flag, 0), NT (no Type); FORMAT AD
// (Integer, R), DP; samples s0 and s1.
inline VCFHeader testHeader() {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"d\"");
  h.addInfo("MQ", "1", "Float", "\"m\"");
  h.addInfo("DP4", "4", "Integer", "\"d4\"");
  h.addInfo("AF", "A", "Float", "\"af\"");
  h.addInfo("X", "2", "Integer", "\"x\"");
  h.addInfo("S", "1", "String", "\"s\"");
  h.addInfo("Z", "1", "Integer", "\"z\"");
  h.addInfo("F", "0", "Flag", "\"f\"");
  h.addItem("INFO", "NT", "Number", "1", "Description", "\"no type\"", nullptr);
  h.addFormat("AD", "R", "Integer", "\"ad\"");
  h.addFormat("DP", "1", "Integer", "\"dp\"");
  h.addSample("s0");
  h.addSample("s1");
  return h;
}

// A parsed line over its own copy of the text.
struct Line {
  explicit Line(const std::string& text) : buffer(text.begin(), text.end()) {
    buffer.push_back('\0');
    ok = line.parse(buffer.data()) == 0;
  }
  std::vector<char> buffer;
  VCFLine line;
  bool ok;
};

// A forest over one feature that votes 1 for values above zero (and 0
// below), or the reverse when `inverse`.
inline cv::Ptr<cv::ml::RTrees> stepForest(bool inverse, int trees = 5) {
  cv::Mat X(40, 1, CV_32F), Y(40, 1, CV_32S);
  for (int i = 0; i < 40; ++i) {
    const float v = i < 20 ? -1.0f - float(i) : 1.0f + float(i);
    X.at<float>(i, 0) = v;
    Y.at<int>(i, 0) = (v > 0) != inverse ? 1 : 0;
  }
  cv::Mat varType(1, 2, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  varType.at<uchar>(0, 1) = cv::ml::VAR_CATEGORICAL;
  auto forest = cv::ml::RTrees::create();
  forest->setMaxDepth(3);
  forest->setMinSampleCount(2);
  forest->setActiveVarCount(0);
  forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, trees, 0));
  forest->train(cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                          varType));
  return forest;
}

}  // namespace model_test
