// String table of kivoviewer.
#include "StringTable.h"

#include "Resource.h"
#include "kivo/platform/text.h"

namespace {

// Pairs a string id with its UTF-16 text; the text is a string literal with static storage, so the
// pointers handed out by FindResString stay valid for the whole run.
struct StringEntry {
    UINT id;
    const char16_t* text;
};

// Lookup walks this array in order, so if an id appeared twice the first entry would win. The
// placeholders (%s, %u, %d, %.0f) are filled by callers, and the trailing blanks in some labels
// are part of the text.
constexpr StringEntry kStrings[] = {
    {IDS_LOG_TITLE, u"消費電力量"},
    {IDS_WORD_DAY, u"日"},
    {IDS_WORD_WEEK, u"週"},
    {IDS_WORD_MONTH, u"月"},
    {IDS_WORD_YEAR, u"年"},
    {IDS_PLAN_HEAD, u"現在の電源プラン"},
    {IDS_UNKNOWN, u"不明"},
    {IDS_HELP_FILE, u"KivoViewer.html"},
    {IDS_HELP_NOT_OPENED, u"ヘルプをブラウザーで開けませんでした。\nヘルプのファイル: %s"},
    {IDS_NOT_RECEIVING, u"サービスから測定値を受信していません"},
    {IDS_SERVICE_REFUSED,
     u"監視サービス kivomonsv が登録を拒否しました。受け付けられるクライアントの数に達しています。\n"
     u"ほかのクライアントを閉じてからやり直してください。"},
    {IDS_PIPES_FOREIGN,
     u"監視サービスのパイプがサービスのアカウントではなく、ユーザー %u のものです。\nこのパイプには接続しません。"},
    {IDS_PIPES_NOT_SERVICE, u"監視サービスのパイプがサービスのアカウントのものではありません。\nこのパイプには接続しません。"},
    {IDS_POWER_AC, u"AC電源：　"},
    {IDS_POWER_DC, u"バッテリ：残り　"},
    {IDS_POWER_CHARGING, u"AC電源：充電中　"},
    {IDS_SERVICE_NOT_RUNNING, u"%sの起動に時間がかかります。\nしばらく待ってからやり直してください。"},
    {IDS_STATE_AC, u"AC動作中"},
    {IDS_STATE_DC, u"バッテリ使用中"},
    {IDS_STATE_CHARGING, u"充電中"},
    {IDS_SLEEP_S0, u"S0"},
    {IDS_SLEEP_S3S4, u"S3/S4"},
    {IDS_SLEEP_S5, u"S5"},
    {IDS_PREVIOUS, u"前"},
    {IDS_FOLLOWING, u"翌"},
    {IDS_FORMAT_DAY, u"%d 年 %d 月 %d 日"},
    {IDS_PLAN_HEAD_XP, u"現在の電源設定: "},
    {IDS_LOGGING_START, u"電力情報の測定と記録を開始します"},
    {IDS_LOGGING_STOP, u"電力情報の測定と記録を停止します"},
    {IDS_TOTAL_ENERGY, u"総消費電力量:          "},
    {IDS_OPERATING_TIME, u"稼動時間:                 "},
    {IDS_AVERAGE_POWER, u"平均消費電力量:       "},
    {IDS_PAREN_OPEN, u"("},
    {IDS_PAREN_CLOSE, u")"},
    {IDS_UNIT_WH, u"Wh"},
    {IDS_UNIT_HOURS, u"時間"},
    {IDS_UNIT_HOUR, u"時"},
    {IDS_PRODUCT_COMMERCIAL, u"KIVOビューア"},
    {IDS_WORD_NOW, u"現在"},
    {IDS_MONITOR_TITLE, u"消費電力"},
    {IDS_KIVO_REDUCTION, u"KIVO削減電力量概算: "},
    {IDS_KIVO_HOURS, u"※うち KIVO使用時間: "},
    {IDS_CO2_REDUCTION, u"CO2削減量概算:        "},
    {IDS_UNIT_KG, u"kg"},
    {IDS_LEGEND_PLAN, u"電源プラン:"},
    {IDS_FORMAT_WEEK, u"%d年%d月%d日～%d年%d月%d日"},
    {IDS_FORMAT_MONTH, u"%d年%d月"},
    {IDS_FORMAT_YEAR, u"%d年"},
    {IDS_NOTE_MARK, u"※"},
    {IDS_LEGEND_OTHER_PLANS, u"他の電源プラン"},
    {IDS_ABOUT_TEXT_COMMERCIAL,
     u"『KIVOビューア』は、お使いのパソコンの現在の消費電力を表示したり、過去の消費電力量の統計をグラフ表示するソフトです。"},
    {IDS_ABOUT_HEAD_COMMERCIAL, u"『KIVOビューア』について"},
    {IDS_DECIMAL_POINT, u"."},
    {IDS_CAPTION_OPEN, u" ("},
    {IDS_CAPTION_CLOSE, u")"},
    {IDS_ABOUT_TEXT_CONSUMER, u"このパソコンの現在の消費電力の推移と、日、週、月、年ごとの消費電力の累積を表示します。"},
    {IDS_ABOUT_HEAD_CONSUMER, u"『KIVOメーター』について"},
    {IDS_NAME_SEPARATOR, u"/"},
    {IDS_PRODUCT_CONSUMER, u"KIVOメーター"},
    {IDS_POWERPLAN_HIGHPERFORMANCE, u"高パフォーマンス"},
    {IDS_POWERPLAN_KOUSEINOU, u"高性能"},
    {IDS_POWERPLAN_BALANCED, u"バランス"},
    {IDS_POWERPLAN_POWERSAVER, u"省電力"},
    {IDS_POWERPLAN_STANDARD, u"標準"},
    {IDS_POWERPLAN_MORVI, u"Morvi"},
    {IDS_POWERPLAN_OFFICE, u"オフィス"},
    {IDS_POWERPLAN_AIRPLANE, u"飛行機"},
    {IDS_POWERPLAN_KIVO, u"KIVO"},
    {IDS_POWERPLAN_MEETING, u"会議室(プレゼンテーション)"},
    {IDS_POWERPLAN_HOME, u"自宅"},
    {IDS_POWERPLAN_HOMEOFFICEDESK, u"自宅または会社のデスク"},
    {IDS_POWERPLAN_PRESENTATION, u"プレゼンテーション"},
    {IDS_POWERPLAN_ALWAYSON, u"常にオン"},
    {IDS_POWERPLAN_HOTEL, u"ホテル"},
    {IDS_POWERPLAN_PORTABLE, u"ポータブル/ラップトップ"},
    {IDS_POWERPLAN_MAXBATTERY, u"バッテリの最大利用"},
    {IDS_POWERPLAN_MINIMAL, u"最小の電源設定"},
    {IDS_POWERPLAN_USER, u"ユーザ設定"},
    {IDS_POWERPLAN_UNKNOWN, u"不明"},
    {IDS_LEGEND_OTHER, u"その他"},
    {IDS_TIP_KIVO_BAR, u"KIVO削減電力量: %.0f Wh\r\n消費電力量:       %.0f Wh"},
    {IDS_TIP_BAR, u"消費電力量:%.0fWh"},
    {IDS_FONT_FACE, u"メイリオ"},
};

}  // namespace

// Linear scan over the roughly ninety entries on every call; it returns nullptr for an id the
// table lacks rather than any fallback text.
const char16_t* FindResString(UINT id) {
    for (const StringEntry& e : kStrings) {
        if (e.id == id) return e.text;
    }
    return nullptr;
}

int LoadResString(UINT id, LPWSTR lpBuffer, int cchBuffer) {
    // A null buffer or a non-positive size returns 0 without writing anything, since there is no
    // room even for a terminator.
    if (!lpBuffer || cchBuffer <= 0) return 0;
    // Clearing the first unit before the lookup is what makes an unknown id leave "" in the
    // buffer, as the header promises.
    lpBuffer[0] = u'\0';
    const char16_t* text = FindResString(id);
    if (!text) return 0;
    kivo::platform::U16Copy(lpBuffer, size_t(cchBuffer), text);
    // The length is measured from the buffer after the copy, so it reports what was actually
    // stored after any cutting. Under the header's rule (cchBuffer - 1 characters), "KIVOメーター" (8
    // units) into a buffer of 5 returns 4.
    return int(kivo::platform::U16Len(lpBuffer));
}

QString ResString(UINT id) {
    const char16_t* text = FindResString(id);
    // An unknown id gives a null QString, which callers see as empty.
    return text ? QString::fromUtf16(text) : QString();
}
