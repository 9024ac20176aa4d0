#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvello {

// A parsed XML document for reading with XPath. Loading never touches the
// network, substitutes no entities and loads no DTD.
class XMLDocument {
public:
    // None when the file cannot be read or is not well-formed.
    static std::unique_ptr<XMLDocument> load(const std::filesystem::path& path);
    static std::unique_ptr<XMLDocument> parse(const std::string& text);
    ~XMLDocument();
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;

    // An element of the document; valid while the document lives.
    struct Node {
        void* handle = nullptr;
    };

    // The element nodes an XPath expression selects, in document order, from
    // the root or from a node; an expression that fails selects nothing.
    std::vector<Node> select(const std::string& expression) const;
    std::vector<Node> select(const std::string& expression, Node context) const;
    // The text content of a node (all text below it, concatenated).
    static std::string text(Node node);

private:
    XMLDocument() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvello
