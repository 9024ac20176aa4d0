#include "Tarvello/App/Preferences/VadeziPane.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "Tarvello/App/Primitives/PlainText.h"

namespace tarvello {

namespace {

constexpr const char* enabledKey = "vadezi.enabled";
constexpr const char* noticeSeenKey = "warnings.vadeziNoticeSeen";

std::vector<ChoiceOption> options(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<ChoiceOption> made;
    for (const auto& [value, titleKey] : list) made.push_back({QString::fromLatin1(value), PreferencePane::text(titleKey)});
    return made;
}

}  // namespace

VadeziPane::VadeziPane(PreferencesEnvironment environment, QWidget* parent) : PreferencePane(std::move(environment), parent) {
    enable_ = new QCheckBox;
    enable_->setAccessibleName(text("vadezi.enable"));
    onRefresh([this] {
        const QSignalBlocker quiet(enable_);
        enable_->setChecked(readBool(enabledKey, false));
    });
    connect(enable_, &QCheckBox::toggled, this, [this](bool on) { setEnabledByUser(on); });
    addWidget(group({row(label("vadezi.enable"), {enable_})}));

    auto stringBinding = [this](const char* key, const char* fallback) {
        return SettingsStringPopUp::Binding{
            [this, key, fallback] { return QString::fromStdString(readString(key, fallback)); },
            [this, key](const QString& value) { defaults().set(key, value.toStdString()); },
        };
    };
    auto popUp = [&](const char* key, const char* fallback, const char* labelKey,
                     std::initializer_list<std::pair<const char*, const char*>> choices) {
        auto* made = new SettingsStringPopUp(options(choices), stringBinding(key, fallback));
        made->setFixedWidth(230);
        made->setAccessibleName(text(labelKey));
        onRefresh([made] { made->refresh(); });
        return made;
    };
    auto enabled = [this] { return readBool(enabledKey, false); };

    addWidget(new SettingsSectionTitle("vadezi.section.upmix", true));
    auto* analysis = new SegmentedPicker(
        options({{"parametric", "vadezi.analysisMode.parametric"}, {"adaptive", "vadezi.analysisMode.adaptive"}}),
        [this] { return QString::fromStdString(readString("vadezi.analysisQuality", "parametric")); },
        [this](const QString& value) { defaults().set("vadezi.analysisQuality", value.toStdString()); },
        text("vadezi.analysisMode"));
    onRefresh([analysis] { analysis->refresh(); });
    QLabel* analysisLabel = label("vadezi.analysisMode");
    dependsOn(analysisLabel, {analysis}, enabled);

    auto* style = popUp("vadezi.upmixStyle", "cinematic", "vadezi.upmixStyle",
                        {{"natural", "vadezi.style.natural"}, {"cinematic", "vadezi.style.cinematic"}});
    QLabel* styleLabel = label("vadezi.upmixStyle");
    dependsOn(styleLabel, {style}, enabled);

    QLabel* contourLabel = nullptr;
    QCheckBox* contourSwitch = nullptr;
    SettingsRow* contour = switchRow("vadezi.contour", "vadezi.leqMContour", false, {}, &contourLabel, &contourSwitch);
    dependsOn(contourLabel, {contourSwitch}, enabled);

    auto* loudness = popUp("vadezi.loudnessMode", "off", "vadezi.loudnessMode",
                           {{"off", "vadezi.loudness.off"}, {"commercial", "vadezi.loudness.commercial"}, {"trailer", "vadezi.loudness.trailer"}});
    QLabel* loudnessLabel = label("vadezi.loudnessMode");
    dependsOn(loudnessLabel, {loudness}, enabled);
    addWidget(group({row(analysisLabel, {analysis}), row(styleLabel, {style}), contour, row(loudnessLabel, {loudness})}));

    addWidget(new SettingsSectionTitle("vadezi.section.dcp", true));
    profile_ = popUp("vadezi.dcpCompatibility", "standardSMPTE", "vadezi.dcpCompatibility",
                     {{"standardSMPTE", "vadezi.dcp.profile.standard.recommended"}, {"maximumCompatibility", "vadezi.dcp.profile.maxCompat"}});
    QLabel* profileLabel = label("vadezi.dcpCompatibility");
    // The tools are looked for once at launch; asked anew on every refresh.
    dependsOn(profileLabel, {profile_}, [this, enabled] { return enabled() && backendInstalled(); });
    addWidget(group({row(profileLabel, {profile_})}));
    footnote_ = new SettingsFootnote("vadezi.dcp.footnote");
    onRefresh([this] { footnote_->setText(text(backendInstalled() ? "vadezi.dcp.footnote" : "vadezi.dcp.footnote.unavailable")); });
    addWidget(footnote_);
}

bool VadeziPane::backendInstalled() const {
    return environment().dcpBackendInstalled && environment().dcpBackendInstalled();
}

QMessageBox* VadeziPane::notice() const { return notice_; }

void VadeziPane::setEnabledByUser(bool on) {
    const bool was = readBool(enabledKey, false);
    defaults().set(enabledKey, on);
    // The features are on already; the notice only informs, once it was confirmed never again.
    if (was || !on || readBool(noticeSeenKey, false) || notice_) return;
    auto* box = new QMessageBox(window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Information);
    box->setText(text("vadezi.notice.title"));
    box->setInformativeText(text("vadezi.notice.message"));
    QPushButton* confirm = box->addButton(text("vadezi.notice.confirm"), QMessageBox::AcceptRole);
    box->setDefaultButton(confirm);
    box->setEscapeButton(confirm);
    QPointer<VadeziPane> self(this);
    connect(box, &QMessageBox::buttonClicked, box, [self](QAbstractButton*) {
        if (self) self->defaults().set(noticeSeenKey, true);
    });
    notice_ = box;
    showAlertTextsPlain(*box);
    box->open();
}

}  // namespace tarvello
