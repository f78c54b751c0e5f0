/*
 * Holds the page's vocabulary as one table of English and Chinese pairs, in which the English text
 * is also the key. say() looks up a single word for text built on the server, and words_json()
 * hands out the whole table for the script, so both draw on the same translations. lang_from() and
 * lang_code() convert between the Lang value and its two-letter code. The table is constant and
 * nothing else is kept, so calls do not affect each other.
 */
#include "web/words.h"

#include <cstring>
#include <utility>

namespace web {

namespace {

// English, Chinese.
constexpr std::pair<const char*, const char*> kWords[] = {
    {"KTX6 cabinet", "KTX6 配电柜"},      {"Unit", "设备"},
    {"data id", "数据 ID"},               {"link up", "链路正常"},
    {"link down", "链路中断"},            {"not polled yet", "尚未轮询"},
    {"last round", "最近一轮"},           {"no round yet", "尚无数据"},
    {"s", "秒"},                          {"min", "分钟"},
    {"h", "小时"},                        {"ago", "前"},
    {"Incoming feeds", "进线"},
    {"Feed A", "A面进线"},                {"Feed B", "B面进线"},
    {"Phase", "相"},                      {"Total", "合计"},
    {"Voltage", "电压"},                  {"Current", "电流"},
    {"Power", "有功功率"},                {"PF", "功率因数"},
    {"Energy", "有功电能"},               {"Frequency", "频率"},
    {"Neutral current", "零线电流"},      {"Leakage", "漏电流"},
    {"N–E voltage", "零地电压"},          {"Voltage imbalance", "电压不平衡"},
    {"Current imbalance", "电流不平衡"},  {"Cabinet", "柜内"},
    {"temperature", "温度"},              {"humidity", "湿度"},
    {"Circuits", "出线"},                 {"Side A", "A面"},
    {"Side B", "B面"},                    {"ok", "正常"},
    {"alarm", "告警"},                    {"in alarm", "告警中"},
    {"Active alarms", "当前告警"},        {"none", "无"},
    {"Alarm log", "告警记录"},            {"raised", "发生"},
    {"cleared", "消除"},                  {"lasted", "持续"},
    {"since", "自"},                      {"newest", "最新"},
    {"active alarm", "条当前告警"},       {"active alarms", "条当前告警"},
    {"History", "历史曲线"},              {"15 min", "15 分钟"},
    {"hour", "1 小时"},                   {"day", "1 天"},
    {"from", "从"},                       {"to", "到"},
    {"show", "显示"},                     {"signal name", "信号名称"},
    {"Signal", "信号"},                   {"Times", "时间"},
    {"local", "本地"},                    {"UTC", "UTC"},
    {"Not live", "非实时"},               {"stale since", "数据停止更新于"},
    {"the values are those of the last complete round", "显示的是最近一次完整轮询的数据"},
    {"no complete round yet", "尚无完整轮询"},
    {"Close", "关闭"},                    {"Circuit", "出线回路"},
    {"Chart", "曲线"},                    {"Value", "数值"},
    {"Published name", "发布名称"},       {"round", "轮次"},
    {"requests", "请求"},                 {"replies", "应答"},
    {"timeouts", "超时"},                 {"exceptions", "异常"},
    {"length", "长度错误"},               {"link", "链路错误"},
    {"rounds done", "完成轮次"},          {"abandoned", "放弃"},
    {"Language", "语言"},                 {"points", "个点"},
    {"Pick a signal.", "请选择信号。"},   {"No history", "无历史数据"},
    {"Give both from and to.", "请给出起止时间。"},
    {"Open a circuit for its values and chart.", "点击出线回路查看其数值和曲线。"},
    {"today", "今日"},                    {"yesterday", "昨日"},
    {"Energy today", "今日电能"},         {"no records", "无记录"},
    {"Cabinet energy, both feeds", "整柜电能(两路进线)"},
    {"of the day recorded", "时段有记录"},
    {"of the day so far recorded", "时段有记录(截至目前)"},
    {"meter reset", "次电表复位"},        {"meter resets", "次电表复位"},
    {"implausible step left out", "个异常跳变已剔除"},
    {"implausible steps left out", "个异常跳变已剔除"},
    {"gap in the records", "处记录中断"}, {"gaps in the records", "处记录中断"},
    {"days of the gateway's local time", "按网关本地时间计日"},
    {"Energy per day needs the history: start the runner with --history FILE.",
     "按日电能需要历史记录: 以 --history FILE 启动运行程序。"},
    {"KTX6 site", "KTX6 站点"},          {"Site", "站点"},
    {"Cabinets", "配电柜"},               {"bus", "总线"},
    {"unit", "设备"},                     {"cabinets", "台配电柜"},
    {"buses", "条总线"},
    {"records left out: not as saved (checksum) or not whole",
     "条记录被略去: 校验失败或不完整"},
};

}  // namespace

// The match is exact: "EN", "zh-CN" and an empty text all give the fallback. What lang_code()
// returns is accepted here and gives the same language back.
Lang lang_from(const std::string& text, Lang fallback) {
    if (text == "en") return Lang::En;
    if (text == "zh") return Lang::Zh;
    return fallback;
}

const char* lang_code(Lang lang) { return lang == Lang::Zh ? "zh" : "en"; }

// A linear search by the whole text, case included: "Unit" and "unit" are separate entries, and
// changing the English wording in a caller without changing the table silently loses the
// translation. For Chinese, "Total" gives "合计", while a text that is not in the table comes back
// unchanged. If a key were entered twice, the first entry would win here but the last in
// words_json().
std::string say(Lang lang, const std::string& en) {
    if (lang == Lang::Zh)
        for (const auto& [e, z] : kWords)
            if (en == e) return z;
    // Reached for English without any search, and for Chinese when no entry matched.
    return en;
}

// The keys are the same in both languages and only the values change: "Total" maps to "Total" for
// English and to "合计" for Chinese. A reader can therefore look words up the same way whatever the
// language. Unlike say(), the object has no fallback for a text outside the table; the member is
// simply absent.
Json::Value words_json(Lang lang) {
    Json::Value v(Json::objectValue);
    for (const auto& [e, z] : kWords) v[e] = lang == Lang::Zh ? z : e;
    return v;
}

}  // namespace web
