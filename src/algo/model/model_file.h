// The sealed model file: a "##Created on ..." line, then the base64 (64
// columns) of a payload {k (int32 LE), RSA-sealed AES-128 key (k bytes), IV
// (16), AES-128-CBC ciphertext} whose plain text is the zlib stream of a
// compact JSON document holding, per variant type, the forest (OpenCV YAML),
// its cutoff, model type and feature list. Sealing and opening faults end the
// process with status 1 after a message on the error stream: a model that
// cannot be opened must not turn into a run that filters with nothing.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::ml {
class RTrees;
}

// Replaces a document text by its sealed payload.
void sealModelText(std::string& text);
// Replaces a sealed payload by the document text it holds.
void openModelText(std::string& payload);

// The first line of a model file written today (local date, no leading zeros).
std::string modelFileHeaderLine();

// One variant type's part of a document.
struct ModelDocumentEntry {
  const cv::ml::RTrees* forest;
  std::vector<std::string> features;
  float cutoff;
  std::string modelType = "RF";
};

// The forest as OpenCV writes it under "my_model" in in-memory YAML storage.
std::string forestText(const cv::ml::RTrees& forest);
// Adds the entries (in variantTypeNames order) under "Models"; returns the
// compact text, keys in byte order.
std::string buildModelDocument(const std::vector<ModelDocumentEntry>& entries);
// Seals the document and writes the model file (header line and base64
// body) through a temporary beside it, renamed when complete. Throws
// std::runtime_error "Failed to write model file PATH: REASON".
void writeModelFile(const std::string& path, std::string document);
// Reads a model file (with or without the header line; "#" lines in the body
// are skipped) and opens it into the document text.
std::string readModelFile(const std::string& path);
