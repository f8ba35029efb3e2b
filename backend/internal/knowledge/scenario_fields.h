#pragma once

// The pet scenario's field keys, the one list of them: the seeded content
// defines the scenario's input fields and rules with these keys, the
// package builder writes adapters and scripts that name them, and the
// checker accepts exactly these in a script's placeholders. A field added
// here is a field of all three; one added anywhere else is an "unknown
// placeholder" to the checker.

#include <array>
#include <string_view>

namespace knowledge::fields {

// The scenario's input fields, in the order the scenario lists them.
inline constexpr std::string_view kOrderID = "order_id";
inline constexpr std::string_view kCustomerName = "customer_name";
inline constexpr std::string_view kProductIDs = "product_ids";
inline constexpr std::string_view kProductNames = "product_names";
inline constexpr std::string_view kProductImages = "product_images";
inline constexpr std::string_view kInputSymptomTags = "input_symptom_tags";
inline constexpr std::string_view kPetName = "pet_name";
inline constexpr std::string_view kPetType = "pet_type";
inline constexpr std::string_view kPetAge = "pet_age";
inline constexpr std::string_view kPetWeight = "pet_weight";
inline constexpr std::string_view kPetSex = "pet_sex";

inline constexpr std::array<std::string_view, 11> kInput = {
    kOrderID, kCustomerName, kProductIDs, kProductNames, kProductImages, kInputSymptomTags,
    kPetName, kPetType,      kPetAge,     kPetWeight,    kPetSex};

// The values the scenario's rules derive.
inline constexpr std::string_view kMatchedSymptoms = "matched_symptoms";
inline constexpr std::string_view kMatchedSKUs = "matched_skus";

inline constexpr std::array<std::string_view, 2> kDerived = {kMatchedSymptoms, kMatchedSKUs};

// The namespaces a placeholder or an adapter's source field names them in:
// "input." and "form." (the form collects input fields) for kInput,
// "derived." for kDerived.
inline constexpr std::string_view kInputNamespace = "input";
inline constexpr std::string_view kDerivedNamespace = "derived";
inline constexpr std::string_view kFormNamespace = "form";

}  // namespace knowledge::fields
