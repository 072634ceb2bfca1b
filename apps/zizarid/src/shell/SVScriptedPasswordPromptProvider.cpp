/*
 * Plays the person at a prompt from a queue of prepared steps. showPrompt files the reply under
 * the request's identifier and takes one step; immediate, timed and manual answers all end in
 * answer, which looks the reply up again. closePrompt removes that entry, so a late answer finds
 * nothing to call.
 */
#include "shell/SVScriptedPasswordPromptProvider.h"

#include "shell/CWMainThread.h"

#include <QTimer>

#include <algorithm>

SVScriptedPasswordPromptProvider::SVScriptedPasswordPromptProvider(QList<Step> script)
    : m_script(script.begin(), script.end())
{
}

SVScriptedPasswordPromptProvider::~SVScriptedPasswordPromptProvider()
{
    *m_alive = false;
}

void SVScriptedPasswordPromptProvider::appendStep(const Step &step)
{
    m_script.push_back(step);
}

void SVScriptedPasswordPromptProvider::showPrompt(const SVPasswordPromptRequest &request, Reply reply)
{
    CWAssertMainThread();
    m_shown << request;
    m_open.emplace(request.identifier, std::move(reply));
    m_maximumOpen = std::max(m_maximumOpen, int(m_open.size()));
    if (m_script.empty())
        return; // stays open until answerOpenPrompt or closePrompt
    const Step step = m_script.front();
    m_script.pop_front();
    if (step.delayMilliseconds <= 0) {
        answer(request.identifier, step);
        return;
    }
    // The timer has no context object and can fire after this provider is gone; the weak pointer
    // then fails to lock and `this` stays untouched.
    std::weak_ptr<bool> alive = m_alive;
    const std::uint64_t identifier = request.identifier;
    QTimer::singleShot(step.delayMilliseconds, [this, alive, identifier, step] {
        if (alive.lock())
            answer(identifier, step);
    });
}

void SVScriptedPasswordPromptProvider::closePrompt(std::uint64_t identifier)
{
    if (m_open.erase(identifier))
        m_closed << identifier;
}

bool SVScriptedPasswordPromptProvider::answerOpenPrompt(const Step &step)
{
    if (m_open.empty())
        return false;
    answer(m_open.begin()->first, step);
    return true;
}

void SVScriptedPasswordPromptProvider::answer(std::uint64_t identifier, const Step &step)
{
    auto open = m_open.find(identifier);
    if (open == m_open.end())
        return; // closed meanwhile
    // Erased before the reply runs: a reply that shows the next prompt at once would otherwise
    // raise m_maximumOpen to 2.
    const Reply reply = std::move(open->second);
    m_open.erase(open);
    SVPasswordPromptAnswer answer;
    answer.text = step.text;
    answer.rememberPassword = step.rememberPassword;
    reply(answer);
}
