#pragma once
// Checks a document that updater --json printed against one definition of
// tests/support/updater-json.schema.json with Python's jsonschema (an implementation that
// shares nothing with the updater's). Empty when the document conforms, else what is wrong.

#include <string>

#include "RunProcess.h"
#include "TempDir.h"

#ifndef QW_PYTHON3
#define QW_PYTHON3 "python3"
#endif

namespace qwtest {

inline std::string JsonSchemaProblems(const std::string& document, const std::string& definition) {
  static const char* const kScript =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "part = dict(schema['definitions'][sys.argv[2]])\n"
      "part['definitions'] = schema['definitions']\n"
      "doc = json.loads(open(sys.argv[3]).read())\n"
      "errors = [e.message for e in jsonschema.Draft7Validator(part).iter_errors(doc)]\n"
      "print('\\n'.join(errors))\n"
      "sys.exit(1 if errors else 0)\n";
  TempDir dir;
  const std::string path = dir / "document.json";
  if (FILE* f = fopen(path.c_str(), "w")) {
    fwrite(document.data(), 1, document.size(), f);
    fclose(f);
  }
  ProcessResult r = RunProcess(
      {QW_PYTHON3, "-c", kScript, QW_SOURCE_DIR "/tests/support/updater-json.schema.json", definition, path}, 20000);
  if (r.exitStatus == 0) return "";
  return "not a " + definition + " document: " + r.out + r.err + "\n" + document;
}

}  // namespace qwtest
