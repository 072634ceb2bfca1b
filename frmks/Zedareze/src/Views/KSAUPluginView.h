#pragma once
/// A unit's own X11 interface shown in process: a widget with a native window of its own that the
/// interface opens its window in. The widget takes the size the interface asks for, passes later
/// sizes on to it, carries the interface's resizing rules (KSAUPluginViewConstraints), and while
/// locked lays an input-only window over the interface so that clicks never reach it.

#include "audiocomponent/AudioComponent.h"
#include "audiotoolbox/AudioUnit.h"

#include <QWidget>

#include <memory>

class AudioUnitEmbeddedUI;

class KSAUPluginView : public QWidget
{
    Q_OBJECT
public:
    /// The interface of `unit` (an opened instance of `component`) in a new view; nullptr when the
    /// component has no interface this host can embed, the display is not X11, or the interface
    /// cannot be made.
    static KSAUPluginView *viewForAudioUnit(AudioComponent component, AudioUnit unit, QWidget *parent = nullptr);
    ~KSAUPluginView() override;

    /// The interface's own window.
    WId interfaceWindow() const;
    AudioUnitEmbeddedUI *embeddedUI() const { return m_ui.get(); }

    bool isLocked() const { return m_locked; }
    /// Called by the container for the view that answers it.
    Q_INVOKABLE void setIsLocked(bool locked);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    explicit KSAUPluginView(QWidget *parent);
    void _resizeInterfaceWindow();
    void _updateInputShield();

    std::unique_ptr<AudioUnitEmbeddedUI> m_ui;
    bool m_locked = false;
    bool m_fixedSize = false;
    quint32 m_inputShield = 0;
};
