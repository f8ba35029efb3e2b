#pragma once

// The rows a package input is stored as, described once for the writer
// (SavePackage) and for whoever compares them with what is stored (the
// seeding plan). Rows are numbered within their table from 1 in input
// order; a reference to another row of the package holds that number, and
// the writer turns it into the id the database gave.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/model/package.h"
#include "internal/scriptkit/input.h"

namespace scriptkit {

// The package's child tables, the one list of them: Each<R...> over their
// records in the order SavePackage writes them (a row after the rows it
// points at).
template <template <class...> class Each>
using EachPackageChild =
    Each<model::PackageDimension, model::DimensionValue, model::PackageStage, model::StageScript,
         model::ScriptOption, model::DimensionLinkage, model::PackageAdapter>;

// The same tables in the order SavePackage deletes them (a row before the
// rows it points at), as places in that list: options, scripts, linkages,
// adapters, stages, values, dimensions.
inline constexpr std::array<size_t, std::tuple_size_v<EachPackageChild<std::tuple>>>
    kPackageChildDeleteOrder = {4, 3, 5, 6, 2, 1, 0};

// Calls visit(std::type_identity<R>{}) for each child table's record R, in
// the order SavePackage writes them.
template <class F>
void ForEachPackageChild(F&& visit) {
  [&]<class... R>(std::type_identity<std::tuple<R...>>) {
    (visit(std::type_identity<R>{}), ...);
  }(std::type_identity<EachPackageChild<std::tuple>>{});
}

// The same in the order SavePackage deletes them.
template <class F>
void ForEachPackageChildToDelete(F&& visit) {
  using all = EachPackageChild<std::tuple>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (visit(std::type_identity<std::tuple_element_t<kPackageChildDeleteOrder[I], all>>{}), ...);
  }(std::make_index_sequence<kPackageChildDeleteOrder.size()>{});
}

// Something of each child table: Holder<R> for each record R.
template <template <class> class Holder>
class PackageChildren {
 public:
  template <class R>
  Holder<R>& Of() {
    return std::get<Holder<R>>(all_);
  }
  template <class R>
  const Holder<R>& Of() const {
    return std::get<Holder<R>>(all_);
  }

 private:
  template <class... R>
  using holders = std::tuple<Holder<R>...>;
  EachPackageChild<holders> all_;
};

template <class R>
using RowList = std::vector<R>;

// Rows of each table: values dimension by dimension, scripts stage by
// stage, options script by script.
struct PackageRows : PackageChildren<RowList> {
  model::ScriptPackage Package;             // id 0: the writer keeps or assigns it
  std::vector<std::string> ScriptProducts;  // each script's products column (ProductsText)
};

// The rows of input, a valid package (ValidatePackageInput), as tenant
// tenantID's package of scenario scenarioID made by userID, its children
// under package packageID: status "active", NULL for an empty dimension
// value key, "{}" for every linkage condition.
PackageRows DescribePackageRows(const PackageInput& input, uint64_t tenantID, uint64_t userID,
                                uint64_t scenarioID, uint64_t packageID);

}  // namespace scriptkit
