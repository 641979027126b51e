// The verified claims of a CI job's ID token: a plain record of texts, each
// read from the JSON claim named beside it (absent claims stay empty).
// Thread-safe: a value type.
#pragma once

#include <string>

namespace dovrane::ciauth {

struct Claims {
  std::string Issuer;                // "iss"
  std::string ProjectID;             // "project_id"
  std::string ProjectPath;           // "project_path"
  std::string Ref;                   // "ref"
  std::string RefType;               // "ref_type"
  std::string RefProtected;          // "ref_protected"
  std::string PipelineID;            // "pipeline_id"
  std::string JobID;                 // "job_id"
  std::string SHA;                   // "sha"
  std::string UserLogin;             // "user_login"
  std::string Environment;           // "environment"
  std::string EnvironmentProtected;  // "environment_protected"

  // The job's audit name: "ci:<project path>@<ref>#<job id>".
  std::string Actor() const { return "ci:" + ProjectPath + "@" + Ref + "#" + JobID; }
};

}  // namespace dovrane::ciauth
