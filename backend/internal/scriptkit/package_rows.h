#pragma once

// The rows a package input is stored as, described once for the writer
// (SavePackage) and for whoever compares them with what is stored (the
// seeding plan). Rows are numbered within their table from 1 in input
// order; a reference to another row of the package holds that number, and
// the writer turns it into the id the database gave.

#include <cstdint>
#include <vector>

#include "internal/model/package.h"
#include "internal/scriptkit/input.h"

namespace scriptkit {

struct PackageRows {
  model::ScriptPackage Package;  // id 0: the writer keeps or assigns it
  std::vector<model::PackageDimension> Dimensions;
  std::vector<model::DimensionValue> Values;  // dimension by dimension
  std::vector<model::PackageStage> Stages;
  std::vector<model::StageScript> Scripts;  // stage by stage
  std::vector<std::string> ScriptProducts;  // each script's products column (ProductsText)
  std::vector<model::ScriptOption> Options;  // script by script
  std::vector<model::DimensionLinkage> Linkages;
  std::vector<model::PackageAdapter> Adapters;
};

// The rows of input, a valid package (ValidatePackageInput), as tenant
// tenantID's package of scenario scenarioID made by userID, its children
// under package packageID: status "active", NULL for an empty dimension
// value key, "{}" for every linkage condition.
PackageRows DescribePackageRows(const PackageInput& input, uint64_t tenantID, uint64_t userID,
                                uint64_t scenarioID, uint64_t packageID);

}  // namespace scriptkit
