/*
 * Builds the content of one scenario and its SOP as plain values, and turns parts of it into the
 * JSON documents and text that are stored. The functions keep no state and run no statements;
 * callers take the values and write or compare them. The parts are tied together by string keys:
 * edges name nodes, the SOP names its start node, and rules and node configs name input fields. A
 * key changed in one place must therefore be changed wherever else it is named.
 */
#include "internal/seeding/seeded_content.h"

#include "internal/knowledge/scenario_fields.h"
#include "internal/model/table.h"

namespace seeding {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Shared by petScenario and sopSeedAuditPayload, so the audit row names the scenario exactly as it
// is seeded.
constexpr const char* kScenarioName = "宠物医生问诊问药";

std::string compact(const ordered& doc) {
  return doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace

// Assigns without comparing, so values edited in these columns are overwritten. Name is not
// copied; code that builds a new row has to set it itself.
void scenarioContent::applyTo(model::Scenario& scenario) const {
  scenario.Industry = Industry;
  scenario.RoleName = RoleName;
  scenario.Goal = Goal;
  scenario.TriggerText = TriggerText;
  scenario.Visibility = Visibility;
  scenario.Status = Status;
}

void sopContent::applyTo(model::SOP& sop) const {
  sop.Description = Description;
  sop.Status = Status;
  sop.StartNodeKey = StartNodeKey;
}

scenarioContent petScenario() {
  return {
      .Name = kScenarioName,
      .Industry = "宠物医疗",
      .RoleName = "宠物医生、助理、客服",
      .Goal =
          "通过话术包和维度权重驱动问诊：确认宠物基本信息与主要症状，联动拟诊疾病方向，推荐方案、"
          "商品与注意事项，并全程记录话术反馈用于复盘。",
      .TriggerText = "宠物主人通过门店、电话或在线渠道咨询症状、用药或护理商品时进入本场景。",
      .Visibility = "tenant",
      .Status = "active",
  };
}

// Vector order matters because it becomes the sort order. An empty SourcePath, as for age, weight
// and sex, means the field has no path to be read from.
std::vector<fieldDefinition> petFieldDefinitions() {
  using Choices = std::vector<std::string>;
  namespace f = knowledge::fields;
  // std::string is not built implicitly from a string_view, so the rows below need this explicit
  // conversion.
  auto key = [](std::string_view k) { return std::string(k); };
  // Key, Name, SourcePath, Type, Required, Options, Validation; the keys
  // are the ones the package's scripts may name, in their order.
  return {
      {key(f::kOrderID), "订单号", "order.id", "text", false, std::nullopt, nullptr},
      {key(f::kCustomerName), "客户称呼", "customer.name", "text", false, std::nullopt, nullptr},
      {key(f::kProductIDs), "订单商品 ID", "order.items[*].product_id", "array", false,
       std::nullopt, nullptr},
      {key(f::kProductNames), "订单商品名称", "order.items[*].product_name", "array", false,
       std::nullopt, nullptr},
      {key(f::kProductImages), "订单商品图片", "order.items[*].image_url", "array", false,
       std::nullopt, nullptr},
      {key(f::kInputSymptomTags), "商品症状标签", "order.items[*].symptom_tags[*]", "array", false,
       std::nullopt, nullptr},
      {key(f::kPetName), "宠物名称", "pet.name", "text", false, std::nullopt,
       json{{"max_length", 50}}},
      {key(f::kPetType), "宠物种类", "pet.species", "select", false, Choices{"犬", "猫", "其他"},
       nullptr},
      {key(f::kPetAge), "宠物年龄", "", "text", false, std::nullopt, json{{"max_length", 30}}},
      {key(f::kPetWeight), "宠物体重（kg）", "", "number", false, std::nullopt,
       json{{"min", 0.1}, {"max", 200}}},
      {key(f::kPetSex), "宠物性别", "", "select", false, Choices{"公", "母", "未知"}, nullptr},
  };
}

std::string fieldOptionsText(const fieldDefinition& field) {
  // Keeps "no options" apart as null and leaves it to the kArray shape to write that as an empty
  // array. A present but empty list gives the same text.
  json doc = field.Options ? json(*field.Options) : json(nullptr);
  return model::detail::JSONText(doc, model::JSONShape::kArray);
}

// Validation is a plain json object, which sorts its keys: the weight limits, written above as min
// then max, come out with max first.
std::string fieldValidationText(const fieldDefinition& field) {
  return model::detail::JSONText(field.Validation, model::JSONShape::kObject);
}

// Works from stored rows rather than from petFieldDefinitions, so the document describes what the
// table holds.
json inputSchemaDocument(const std::vector<model::ScenarioField>& fields) {
  // Starting from an explicit array makes an empty field list give {"fields": []} rather than
  // null.
  json list = json::array();
  for (const model::ScenarioField& f : fields) {
    list.push_back({
        {"key", f.FieldKey},
        {"name", f.FieldName},
        {"type", f.FieldType},
        {"source_path", f.SourcePath},
        {"required", f.Required},
        // The stored documents, embedded as values; a missing one is what
        // the column holds for it.
        {"options", f.Options.is_null() ? json::array() : f.Options},
        {"validation", f.Validation.is_null() ? json::object() : f.Validation},
    });
  }
  return json{{"fields", std::move(list)}};
}

std::vector<ruleDefinition> petRules() {
  // Builds a rule that copies one input field into a derived field when the input exists. The same
  // path serves as the condition's field and the action's value_from, so the test and the copy
  // cannot drift apart.
  auto rule = [](std::string key, std::string name, int64_t priority, std::string field,
                 std::string derived) {
    ruleDefinition r;
    r.Key = std::move(key);
    r.Name = std::move(name);
    r.Priority = priority;
    r.Status = "active";
    // field is copied here, not moved, because the action below still needs it.
    r.Condition = ordered{{"field", field}, {"operator", "exists"}};
    r.Actions = ordered::array(
        {ordered{{"operation", "set"}, {"field", std::move(derived)}, {"value_from", field}}});
    return r;
  };
  namespace f = knowledge::fields;
  // Rules address an input by its namespaced path, namespace, dot, key, while the derived target
  // is passed without this prefix.
  const auto input = [](std::string_view k) {
    return std::string(f::kInputNamespace) + "." + std::string(k);
  };
  return {
      rule("derive-matched-symptoms", "从商品标签提取症状", 100, input(f::kInputSymptomTags),
           std::string(f::kMatchedSymptoms)),
      rule("derive-matched-skus", "按 SKU_CODE 匹配话术包", 110, input(f::kProductIDs),
           std::string(f::kMatchedSKUs)),
  };
}

// Both texts keep insertion order because the documents are ordered_json. With plain json an
// action would change from operation, field, value_from to field, operation, value_from, and no
// longer match text already stored.
std::string ruleConditionText(const ruleDefinition& rule) { return compact(rule.Condition); }
std::string ruleActionsText(const ruleDefinition& rule) { return compact(rule.Actions); }

json petOutputSchema() {
  auto field = [](const char* key, const char* name, const char* source, const char* sourceField) {
    return json{{"key", key},
                {"name", name},
                {"type", "array"},
                {"source", source},
                {"source_field", sourceField}};
  };
  return json{{"fields",
               {field("matched_symptoms", "命中症状", "derived", "matched_symptoms"),
                field("product_names", "订单商品", "input", "product_names")}}};
}

json petResultSchema() {
  // Describes one element of recommended_products and is moved into its "items" below. An optional
  // entry such as quantity leaves "required" out instead of setting it to false.
  json item = {
      {"type", "object"},
      {"fields",
       {
           {{"key", "product_id"}, {"name", "商品 ID"}, {"type", "string"}, {"required", true}},
           {{"key", "product_name"}, {"name", "商品名称"}, {"type", "string"}, {"required", true}},
           {{"key", "quantity"}, {"name", "推荐数量"}, {"type", "integer"}},
       }},
  };
  return json{{"fields",
               {
                   {{"key", "recommended_products"},
                    {"name", "成功推荐商品"},
                    {"type", "array"},
                    {"items", std::move(item)}},
                   {{"key", "result_note"}, {"name", "结果备注"}, {"type", "text"}},
               }}};
}

sopContent petSOP() {
  // StartNodeKey must equal the Key of a node in petNodes, here the first.
  return {
      .Name = "宠物问诊问药标准 SOP",
      .Description =
          "以话术包和维度权重驱动：开场补充宠物档案，症状确认逐题问答与勾选，拟诊确认联动"
          "疾病方向，最后按疾病权重推荐方案、商品与注意事项。",
      .Status = "published",
      .StartNodeKey = "start",
  };
}

std::vector<nodeDefinition> petNodes() {
  using list = std::vector<std::string>;
  // The list type makes each value an array of strings, even with a single entry, instead of
  // leaving that to json's brace rules. The keys are literals, so a key renamed in
  // knowledge::fields does not carry over.
  json start = {
      {"seed_key", "pet-doctor-scriptkit"},
      {"presentation",
       {
           {"summary_field_keys", list{"order_id", "customer_name", "pet_name", "pet_type"}},
           {"item_field_keys", list{"product_images", "product_names", "product_ids"}},
           {"image_field_keys", list{"product_images"}},
       }},
  };
  // Name and type are required at this stage only through this config; petFieldDefinitions marks
  // no field as required.
  json opening = {
      {"stage_key", "opening"},
      {"field_keys", list{"pet_name", "pet_type", "pet_age", "pet_weight", "pet_sex"}},
      {"required_field_keys", list{"pet_name", "pet_type"}},
  };
  // In the stage nodes, stage_key repeats the node's own key. Order sets the layout: finish, at
  // position 5, lands at y = 5 × 120 = 600.
  return {
      {"start", "start", "开始", "确认订单和客户信息，使用开场话术开始沟通。", std::move(start)},
      {"opening", "stage", "开场", "展示开场话术，并核对补充宠物名称、种类等基础档案。",
       std::move(opening)},
      {"symptom", "stage", "症状确认",
       "按维度权重逐个确认症状：高权重直接问细节，模糊区间用确认性问题升维降维，全部为零时用兜底话"
       "术引导并支持手动勾选。",
       json{{"stage_key", "symptom"}}},
      {"diagnosis", "stage", "拟诊确认", "根据症状权重联动疾病方向，用确认性话术做升维降维。",
       json{{"stage_key", "diagnosis"}}},
      {"recommend", "stage", "药品推荐与注意事项",
       "按疾病维度权重匹配推荐方案、商品与注意事项话术。", json{{"stage_key", "recommend"}}},
      {"finish", "finish", "结束", "本次沟通已完成，提交最终推荐结果。", json::object()},
  };
}

// The edges form one unbranched chain with empty conditions, each target being the next source.
// Inserting a node means replacing one edge with two.
std::vector<edgeDefinition> petEdges() {
  return {
      {"start", "opening", json::object(), 10},     {"opening", "symptom", json::object(), 20},
      {"symptom", "diagnosis", json::object(), 30}, {"diagnosis", "recommend", json::object(), 40},
      {"recommend", "finish", json::object(), 50},
  };
}

json sopSeedAuditPayload() { return json{{"engine", "scriptkit"}, {"scenario", kScenarioName}}; }

}  // namespace seeding
