/*
 * Puts together made-up Chinese names, phone numbers, addresses and dates for the seed data. The
 * functions draw parts from fixed word lists and join them; the only state that changes is the
 * caller's generator, so each call moves on the values that follow. Functions that take a City use
 * its names, districts or area code, so a caller that passes the same City throughout a row gets
 * an address, landline and company that fit together.
 */
#include "seed/names.hpp"

#include <cstdio>

namespace vqr::devserver::names {

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid. The values are positional and must follow the member order of City. The
// length of the area code matters as well: landline() derives the length of the number from it.
const std::vector<City>& cities() {
  static const std::vector<City> kCities = {
      {"320100",
       "南京市",
       "南京",
       "025",
       "A",
       {"玄武区", "秦淮区", "建邺区", "鼓楼区", "江宁区", "浦口区", "栖霞区"}},
      {"320200", "无锡市", "无锡", "0510", "B", {"梁溪区", "滨湖区", "新吴区", "锡山区", "惠山区"}},
      {"320300", "徐州市", "徐州", "0516", "C", {"云龙区", "鼓楼区", "泉山区", "铜山区"}},
      {"320400", "常州市", "常州", "0519", "D", {"天宁区", "钟楼区", "新北区", "武进区"}},
      {"320500",
       "苏州市",
       "苏州",
       "0512",
       "E",
       {"姑苏区", "吴中区", "相城区", "虎丘区", "吴江区", "工业园区"}},
      {"320600", "南通市", "南通", "0513", "F", {"崇川区", "通州区", "海门区"}},
      {"320700", "连云港市", "连云港", "0518", "G", {"海州区", "连云区", "赣榆区"}},
      {"320800", "淮安市", "淮安", "0517", "H", {"清江浦区", "淮阴区", "淮安区"}},
      {"320900", "盐城市", "盐城", "0515", "J", {"亭湖区", "盐都区", "大丰区"}},
      {"321000", "扬州市", "扬州", "0514", "K", {"广陵区", "邗江区", "江都区"}},
      {"321100", "镇江市", "镇江", "0511", "L", {"京口区", "润州区", "丹徒区"}},
      {"321200", "泰州市", "泰州", "0523", "M", {"海陵区", "高港区", "姜堰区"}},
      {"321300", "宿迁市", "宿迁", "0527", "N", {"宿城区", "宿豫区"}},
  };
  return kCities;
}

namespace {

// These lists are set up before main runs, in no fixed order relative to globals of other source
// files, so an initialiser elsewhere must not call the functions below.
const std::vector<std::string> kSurnames = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴",
                                            "周", "徐", "孙", "马", "朱", "胡", "郭", "何", "高",
                                            "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩",
                                            "冯", "邓", "曹", "彭", "曾", "沈", "顾", "陆", "钱"};
// One or two characters each, so a full name has two or three.
const std::vector<std::string> kGiven = {
    "伟",   "芳",   "娜", "敏", "静", "丽",   "强", "磊", "军", "洋",   "勇",   "艳",
    "杰",   "娟",   "涛", "明", "超", "秀英", "霞", "平", "刚", "桂英", "建华", "志强",
    "晓东", "海燕", "文", "斌", "宇", "浩",   "婷", "雪", "琳", "峰",   "鑫"};
const std::vector<std::string> kRoads = {
    "中山路",     "北京东路", "人民路", "解放路", "建设路", "长江路",   "淮海路", "太湖大道",
    "金鸡湖大道", "和平路",   "青年路", "文昌路", "学府路", "新城大道", "滨江路", "友谊路"};
const std::vector<std::string> kEstates = {"阳光", "翠苑", "金色", "锦绣", "香樟", "紫金",
                                           "枫林", "御景", "星河", "东方", "春江", "华府"};
const std::vector<std::string> kEstateKinds = {"花园", "新村", "家园", "小区", "名邸", "公寓"};
const std::vector<std::string> kCompanyCores = {"恒通", "华润", "金鼎", "万顺", "瑞丰", "鸿泰",
                                                "新宇", "安居", "天成", "嘉禾", "中信", "宏远",
                                                "永安", "佳和", "鑫源", "汇丰"};
const std::vector<std::string> kUnitKinds = {"物业管理有限公司", "置业有限公司", "商业管理有限公司",
                                             "酒店管理有限公司", "房地产开发有限公司"};
// These follow a city's short name directly, without an estate or company word between.
const std::vector<std::string> kPublicUnits = {"第一人民医院", "中医院",   "妇幼保健院",
                                               "实验小学",     "第三中学", "市民中心",
                                               "图书馆",       "体育中心"};
const std::vector<std::string> kLiftCores = {"恒升", "通达", "安顺", "力达", "康达",
                                             "捷运", "永升", "华菱", "金梯", "迅捷"};
// Complete names that already contain their place, so manufacturer() needs no City.
const std::vector<std::string> kMakers = {"江苏恒升电梯有限公司",     "苏州天衡电梯有限公司",
                                          "无锡金桥电梯股份有限公司", "南通海通电梯制造有限公司",
                                          "常州华菱电梯有限公司",     "上海东联电梯有限公司",
                                          "浙江远达电梯科技有限公司"};

}  // namespace

std::string person(Rng& rng) { return rng.pick(kSurnames) + rng.pick(kGiven); }

// A prefix of three digits and eight drawn ones make eleven; masked_mobile() cuts at fixed
// positions and relies on that length.
std::string mobile(Rng& rng) {
  static const std::vector<std::string> kPrefixes = {"133", "135", "136", "137", "138", "139",
                                                     "150", "151", "152", "157", "158", "159",
                                                     "177", "180", "181", "186", "187", "189"};
  return rng.pick(kPrefixes) + rng.digits(8);
}

// Keeps the first three and last four digits: 13812345678 becomes 138****5678. It draws exactly
// what mobile() draws.
std::string masked_mobile(Rng& rng) {
  std::string m = mobile(rng);
  return m.substr(0, 3) + "****" + m.substr(7);
}

std::string landline(Rng& rng, const City& city) {
  // An area code of three digits goes with eight-digit numbers, a longer one with seven:
  // 025-61234567, but 0510-6123456. The first digit is drawn apart, from 5 to 8, so that the
  // number never starts with 0; hence `len - 1` for the rest.
  int len = city.area_code.size() == 3 ? 8 : 7;
  return city.area_code + "-" + std::to_string(rng.range(5, 8)) + rng.digits(len - 1);
}

// Runs from the largest unit to the smallest, as Chinese addresses do: city, district, road, house
// number. The district belongs to the city, but the road comes from a list shared by all cities.
std::string street_address(Rng& rng, const City& city) {
  return city.name + rng.pick(city.districts) + rng.pick(kRoads) +
         std::to_string(rng.range(1, 399)) + "号";
}

std::string use_unit(Rng& rng, const City& city) {
  // 0 gives a public institution and 1 the owners' committee of an estate. Both 2 and 3 reach the
  // default, so companies get two of the four values.
  switch (rng.range(0, 3)) {
    case 0:
      return city.short_name + rng.pick(kPublicUnits);
    case 1:
      return city.short_name + rng.pick(kEstates) + rng.pick(kEstateKinds) + "业主委员会";
    default:
      return city.short_name + rng.pick(kCompanyCores) + rng.pick(kUnitKinds);
  }
}

// The city's short name, a core word and a kind of business, in that order; the maintenance firm
// thus comes from the same city as the unit when both get the same City.
std::string maintenance_company(Rng& rng, const City& city) {
  static const std::vector<std::string> kKinds = {"电梯工程有限公司", "电梯安装维修有限公司",
                                                  "机电设备有限公司", "电梯服务有限公司"};
  return city.short_name + rng.pick(kLiftCores) + rng.pick(kKinds);
}

std::string manufacturer(Rng& rng) { return rng.pick(kMakers); }

std::string date(Rng& rng, int year_from, int year_to) {
  char buf[16];
  // Days end at 28, so the date is valid in February too. Ten characters and the terminator fit
  // the buffer as long as the years have four digits.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(rng.range(year_from, year_to)),
                static_cast<int>(rng.range(1, 12)), static_cast<int>(rng.range(1, 28)));
  return buf;
}

}  // namespace vqr::devserver::names
