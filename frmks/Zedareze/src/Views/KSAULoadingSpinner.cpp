// The loading spinner of effect containers.

#include "Views/KSAULoadingSpinner.h"

#include <QPainter>

namespace {
// Turns by letting a timer advance m_step and request a repaint, from which painting derives the
// fade of each spoke. Starting and stopping switch the timer and the visibility together.
constexpr int kSpokes = 12;
// Twelve steps of 80 ms make one turn in 960 ms.
constexpr int kStepMilliseconds = 80;
} // namespace

KSAULoadingSpinner::KSAULoadingSpinner(QWidget *parent)
    : QWidget(parent)
{
    // Clicks pass through to the widgets beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(kStepMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
    hide();
}

void KSAULoadingSpinner::startAnimation()
{
    m_timer.start();
    show();
}

void KSAULoadingSpinner::stopAnimation()
{
    m_timer.stop();
    hide();
}

void KSAULoadingSpinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void KSAULoadingSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor base = m_color.isValid() ? m_color : palette().color(QPalette::WindowText);
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < kSpokes; ++i) {
        // With m_step 3, spoke 3 has age 0 and full opacity, spoke 2 about 0.93, and spoke 4, aged
        // 11, about 0.22. Adding kSpokes keeps the remainder from going negative.
        QColor spoke = base;
        // The newest spoke is the darkest; older ones fade.
        spoke.setAlphaF(float(1.0 - double((m_step - i + kSpokes) % kSpokes) / kSpokes * 0.85));
        painter.setPen(QPen(spoke, side / 12.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
        painter.rotate(360.0 / kSpokes);
    }
}
