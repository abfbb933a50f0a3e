/*
 * Turns a stored exception, which must not be null, into text by rethrowing it; one that is no
 * std::exception gives an empty string.
 */
#include "WidgetSupport.hpp"

#include "Tulvo/backend/Errors.hpp"

namespace tulvo::widgets_detail {

std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        // A missing or empty description falls back to what().
        if (auto text = e.errorDescription(); text && !text->empty()) return *text;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

}  // namespace tulvo::widgets_detail
